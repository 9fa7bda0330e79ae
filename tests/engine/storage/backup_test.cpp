// Backup and restore: round trips that give byte-identical tables (BLOBs and
// encryption included), the archive's format at level 0, and archives that
// are damaged or hostile, which must be refused without changing anything.
#include "engine/storage/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>

#include "engine/core/data_engine.h"
#include "engine/core/md5.h"
#include "engine/core/os_services.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_directory.h"
#include "tests/engine/storage/data_directory_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::AppendRecord;
using test::ReadFileBytes;
using test::TestDefinition;
using test::WriteFileBytes;

// Every regular file of a folder with its bytes (the lock file aside).
std::map<std::string, std::string> FolderFiles(const std::string& path) {
  // The map orders by name, so two folders compare equal when names and bytes agree, whatever
  // order the directory iterator returned the entries in.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (name == "kvdb.lck" || name.rfind("kvdb.lck-journal-", 0) == 0) continue;
    files[name] = ReadFileBytes<std::string>(entry.path().string());
  }
  return files;
}

// Writes one BLOB block's worth of bytes into the table's BLOB file, so that
// the file holds more than its header.
void FillBlobFile(TDataTable* table, const std::string& text) {
  // The write lock is held from the choice of the block number to the flush, so the block count
  // cannot move in between.
  table->WriteLock();
  TBlobFile* blobs = table->BlobFile();
  // Blocks are numbered from 1, so asking for the count plus one gives a new block at the end; on
  // a file with no blocks that is block 1.
  TBuffer* buffer = blobs->GetBuffer(nullptr, 0, blobs->GetBufferCount() + 1);
  auto* block = static_cast<TBlock*>(buffer);
  // The text has to fit into a single block, because nothing here links a second one.
  block->WriteData(0, uint32_t(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
  block->SetUsedSize(uint32_t(text.size()));
  block->SetBlobSize(uint32_t(text.size()));
  block->MarkDirty();
  blobs->ReleaseBuffer(buffer);
  // The tests compare the raw files on disk, so the block and both headers are forced out before
  // the lock is given up.
  table->FlushBuffers({.force_headers = {.data = true, .blob = true}});
  table->WriteUnlock();
}

// Sets up one database with a plain table, one with BLOBs and one with BLOBs and encryption. Each
// holds 40 records, and the log is collected so that tests can look for lines in it.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<TDataSession>(GetEngine());
    // The password goes to the session before the encrypted Vault is created and opened below.
    session_->AddPassword("s3cret");
    folder_ = session_->OpenDirectory("Shop", source_.path());
    folder_->SetLogHandler([this](const std::string& line) { log_.push_back(line); });

    // CreateTable hands back an open table, which is closed at once; the loop below reopens each
    // by name to fill it.
    folder_->CloseTable(folder_->CreateTable("Plain", TestDefinition()));
    folder_->CloseTable(folder_->CreateTable("Pictures", TestDefinition(true)));
    folder_->CloseTable(folder_->CreateTable("Vault", TestDefinition(true, "s3cret")));
    for (const char* name : {"Plain", "Pictures", "Vault"}) {
      TDataTable* t = folder_->OpenTable(name, name);
      // The count is three times the record number, so record 40 holds 120, which a later test
      // looks for after a restore.
      for (int i = 1; i <= 40; ++i) AppendRecord(t, i, i * 3);
      // Plain has no BLOB field and so no BLOB file to fill. The name at the end gives Pictures
      // and Vault different BLOB bytes, so a mix-up of the two would show.
      if (t->DataFile()->GetBlobFieldCount() > 0) FillBlobFile(t, std::string(300, 'b') + name);
      folder_->CloseTable(t);
    }
    // The archive lives outside the source folder; otherwise it would turn up in the listing of
    // the tables' files.
    archive_ = work_.File("shop.kvb");
  }

  bool LogHas(const std::string& text) const {
    return std::any_of(log_.begin(), log_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // Declared before session_ and therefore destroyed after it, so the folders outlast the session
  // that works in them.
  test::TempDir source_, target_, work_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* folder_ = nullptr;
  std::vector<std::string> log_;
  std::string archive_;
  const std::vector<std::string> all_ = {"Plain", "Pictures", "Vault"};
};

// Each level overwrites the same archive and restores it into a new folder, so no round can pass
// on files that an earlier one left there.
TEST_F(BackupTest, RestoreGivesByteIdenticalTablesAtEveryLevel) {
  auto original = FolderFiles(source_.path());
  ASSERT_EQ(original.size(), 8u);  // 3 data, 3 index, 2 BLOB files
  for (uint8_t level : {0, 1, 6, 9}) {
    SCOPED_TRACE(int(level));
    ASSERT_TRUE(folder_->Backup(archive_, "nightly", false, false, all_, level)) << log_.back();
    test::TempDir target;
    // This session is never given the password, so restoring Vault has to work on the file's bytes
    // without opening the table's contents.
    TDataSession other(GetEngine());
    TDataDirectory* restored = other.OpenDirectory("Copy", target.path());
    ASSERT_TRUE(restored->Restore(archive_, all_, false, false));
    EXPECT_EQ(FolderFiles(target.path()), original);
    // No staging file is left behind, here or beside the archive.
    EXPECT_EQ(FolderFiles(work_.path()).size(), 1u);
  }
}

// The name is asked for in lower case although it was stored as Vault, so the choice of tables
// must ignore case. The password is needed later, when the table is opened.
TEST_F(BackupTest, RestoredEncryptedTableOpensWithItsPassword) {
  ASSERT_TRUE(folder_->Backup(archive_, "", false, false, {"Vault"}, 6));
  TDataSession other(GetEngine());
  other.AddPassword("s3cret");
  TDataDirectory* restored = other.OpenDirectory("Copy", target_.path());
  ASSERT_TRUE(restored->Restore(archive_, {"vault"}, false, false));
  TDataTable* t = restored->OpenTable("Vault", "Vault");
  auto rows = test::ReadRecords(t);
  ASSERT_EQ(rows.size(), 40u);
  // Index 39 is the fortieth record, appended with 40 * 3 = 120.
  EXPECT_EQ(rows[39].count, 120);
  restored->CloseTable(t);
}

// Walks the archive field by field. At level 0 nothing is compressed, so the table files can be
// found in it as they are on disk.
TEST_F(BackupTest, LevelZeroHoldsTheFilesByteForByte) {
  ASSERT_TRUE(folder_->Backup(archive_, "plain copy", false, false, {"Plain"}, 0));
  std::string bytes = ReadFileBytes<std::string>(archive_);
  std::string data = ReadFileBytes<std::string>(source_.File("plain.dat"));
  std::string index = ReadFileBytes<std::string>(source_.File("plain.idx"));

  MD5Digest digest = MD5String(GetEngine()->EngineSignature());
  // Covers the fixed part and the length byte at offset 32, which are read below without a further
  // check.
  ASSERT_GE(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 16), std::string(digest.begin(), digest.end()));
  EXPECT_EQ(GetI64(reinterpret_cast<const uint8_t*>(bytes.data()) + 16), 42500);
  // Bytes 24 to 31 are passed over unchecked. From here the offsets run 32 for the description, 43
  // for the table count, 47 for the table name, 53 for the data file's name, 63 for the BLOB field
  // count, 67 for the size and 75 for the contents.
  size_t at = 32;
  // Strings are stored as one length byte followed by their characters, with no terminator.
  EXPECT_EQ(uint8_t(bytes[at]), 10);
  EXPECT_EQ(bytes.substr(at + 1, 10), "plain copy");
  at += 11;
  EXPECT_EQ(GetI32(reinterpret_cast<const uint8_t*>(bytes.data()) + at), 1);
  at += 4;
  EXPECT_EQ(bytes.substr(at, 6), std::string("\x05Plain", 6));
  at += 6;
  // Section: data name, BLOB field count, size, contents; then the index.
  EXPECT_EQ(bytes.substr(at, 10), std::string("\x09plain.dat", 10));
  at += 10;
  // With a BLOB field count of zero no BLOB part is stored, and the index part follows the data
  // directly.
  EXPECT_EQ(GetI32(reinterpret_cast<const uint8_t*>(bytes.data()) + at), 0);
  at += 4;
  EXPECT_EQ(GetI64(reinterpret_cast<const uint8_t*>(bytes.data()) + at), int64_t(data.size()));
  at += 8;
  EXPECT_EQ(bytes.substr(at, data.size()), data);
  at += data.size();
  EXPECT_EQ(bytes.substr(at, 10), std::string("\x09plain.idx", 10));
  at += 10;
  EXPECT_EQ(GetI64(reinterpret_cast<const uint8_t*>(bytes.data()) + at), int64_t(index.size()));
  at += 8;
  // Taking everything up to the end also proves that nothing follows the index.
  EXPECT_EQ(bytes.substr(at), index);
}

TEST_F(BackupTest, SizeStoredIsWhatWasCopiedNotTheHeaderValue) {
  // A data file longer than its header's end of data (bytes past the last
  // record): the archive must still keep every section where its reader
  // looks for it, and give the file back as it was.
  std::string data = ReadFileBytes<std::string>(source_.File("pictures.dat"));
  // The bytes go straight into the file while the table is closed, so its header knows nothing of
  // them.
  WriteFileBytes(source_.File("pictures.dat"), data + std::string(1000, 'z'));
  // Taken after the padding, so the restored file must include the 1000 extra bytes.
  auto original = FolderFiles(source_.path());
  for (uint8_t level : {0, 6}) {
    SCOPED_TRACE(int(level));
    ASSERT_TRUE(folder_->Backup(archive_, "", false, false, all_, level));
    test::TempDir target;
    TDataSession other(GetEngine());
    ASSERT_TRUE(other.OpenDirectory("Copy", target.path())->Restore(archive_, all_, false, false));
    EXPECT_EQ(FolderFiles(target.path()), original);
  }
}

TEST_F(BackupTest, TablesHeldExclusivelyHereAreBackedUpThroughTheirOwnFiles) {
  // An exclusive open shuts out a second open of the files, so the backup has to read through the
  // handles this session already has.
  TDataTable* held = folder_->OpenTable("Plain", "Plain", {.exclusive = true});
  // The record is added while the table is held and is not flushed here, yet the archive must
  // contain it.
  AppendRecord(held, 99, 990);
  ASSERT_TRUE(folder_->Backup(archive_, "", false, false, {"Plain"}, 6)) << log_.back();
  folder_->CloseTable(held);
  TDataSession other(GetEngine());
  TDataDirectory* restored = other.OpenDirectory("Copy", target_.path());
  ASSERT_TRUE(restored->Restore(archive_, {"Plain"}, false, false));
  // The source was closed after the backup, so equal bytes mean that closing it wrote nothing the
  // archive had missed.
  EXPECT_EQ(ReadFileBytes<std::string>(target_.File("plain.dat")),
            ReadFileBytes<std::string>(source_.File("plain.dat")));
  TDataTable* t = restored->OpenTable("Plain", "Plain");
  // The 40 records of the fixture and the one added under the exclusive open.
  EXPECT_EQ(test::ReadRecords(t).size(), 41u);
  restored->CloseTable(t);

  // Held exclusively by another session: refused, logged, nothing written.
  TDataSession holder(GetEngine());
  // Without the password the open of Vault could fail for a reason other than the one tested.
  holder.AddPassword("s3cret");
  TDataTable* elsewhere =
      holder.OpenDirectory("Shop", source_.path())->OpenTable("Vault", "Vault", {.exclusive = true});
  std::string other_archive = work_.File("other.kvb");
  EXPECT_FALSE(folder_->Backup(other_archive, "", false, false, {"Vault"}, 6));
  EXPECT_TRUE(LogHas("Error during backup"));
  EXPECT_FALSE(std::filesystem::exists(other_archive));
  (void)elsewhere;
}

TEST_F(BackupTest, InfoDescribesTheArchive) {
  ASSERT_TRUE(folder_->Backup(archive_, "weekly", false, false, {"Plain", "Vault"}, 6));
  std::string description;
  std::vector<std::string> tables;
  double when = 0;
  ASSERT_TRUE(folder_->GetBackupInfo(archive_, description, tables, when));
  EXPECT_EQ(description, "weekly");
  EXPECT_EQ(tables, (std::vector<std::string>{"Plain", "Vault"}));
  // Times are counted in days, so 1.0 / 24 allows one hour between the backup and this check.
  EXPECT_NEAR(when, GetLocalNow(), 1.0 / 24);
  // A missing archive is reported by the return value, not by an exception.
  EXPECT_FALSE(folder_->GetBackupInfo(work_.File("missing.kvb"), description, tables, when));
}

TEST_F(BackupTest, ProgressNamesTheTableFiles) {
  std::vector<std::string> steps;
  folder_->SetProgressHandler([&](const std::string& step, int percent) {
    // A step may report many percentages; keeping the 100 alone records each finished step once
    // and in order.
    if (percent == 100) steps.push_back(step);
  });
  ASSERT_TRUE(folder_->Backup(archive_, "", true, false, {"Pictures"}, 6));
  // Progress uses the lower-case file name, while the log lines below use the table's name as it
  // was created. Data comes first, then indexes, then BLOBs.
  EXPECT_EQ(steps, (std::vector<std::string>{"pictures (data)", "pictures (indexes)", "pictures (BLOBs)"}));
  EXPECT_TRUE(LogHas("Backing up table Pictures (data) "));
  EXPECT_TRUE(LogHas("Backup of table Pictures completed"));
}

TEST_F(BackupTest, RestoreLogsEachTableWhenItHasBeenRead) {
  ASSERT_TRUE(folder_->Backup(archive_, "", false, false, all_, 6));
  TDataSession other(GetEngine());
  TDataDirectory* restored = other.OpenDirectory("Copy", target_.path());
  std::vector<std::string> lines;
  restored->SetLogHandler([&](const std::string& line) {
    // rfind with position 0 matches at the start of the line or not at all, so other log lines are
    // left out.
    if (line.rfind("Starting restore of table ", 0) == 0 || line.rfind("Restore of table ", 0) == 0)
      lines.push_back(line);
  });
  // Pictures lies between these two in the archive but is not asked for, so it must produce no
  // line.
  ASSERT_TRUE(restored->Restore(archive_, {"Plain", "Vault"}, false, false));
  EXPECT_EQ(lines, (std::vector<std::string>{"Starting restore of table Plain", "Restore of table Plain completed",
                                             "Starting restore of table Vault", "Restore of table Vault completed"}));
}

TEST(BackupDateTimeText, OnlyTimesOfTheYearsOneTo9999HaveAText) {
  // The whole part counts days, with 36526 being 1 January 2000, and the fraction is the time of
  // day, so .5 is noon.
  EXPECT_EQ(DateTimeText(36526.5), "01/01/2000 12:00:00");
  EXPECT_EQ(DateTimeText(kFirstDateTime), "01/01/1 00:00:00");
  // kLastDateTime is itself refused while kFirstDateTime is accepted, so the range includes its
  // start and excludes its end. The value 9.3e18 is just above the largest int64, about 9.22e18,
  // and must be turned away before any conversion to an integer.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     1e300, -1e300, kLastDateTime, kFirstDateTime - 1, 9.3e18})
    EXPECT_EQ(DateTimeText(bad), "") << bad;
}

TEST_F(BackupTest, FailedBackupKeepsThePreviousArchive) {
  ASSERT_TRUE(folder_->Backup(archive_, "good", false, false, all_, 6));
  std::string before = ReadFileBytes<std::string>(archive_);
  // Plain exists and Missing does not; one bad name fails the whole backup, and the archive
  // written before must survive.
  EXPECT_FALSE(folder_->Backup(archive_, "bad", false, false, {"Plain", "Missing"}, 6));
  EXPECT_TRUE(LogHas("Error during backup of database " + source_.path() + " - "));
  EXPECT_EQ(ReadFileBytes<std::string>(archive_), before);
  EXPECT_EQ(FolderFiles(work_.path()).size(), 1u);  // no staging file left

  // A first backup that fails leaves no file at all.
  std::string fresh = work_.File("fresh.kvb");
  EXPECT_FALSE(folder_->Backup(fresh, "", false, false, {"Missing"}, 0));
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(BackupTest, RestoreWithoutTablesReadsEverySectionAndChangesNothing) {
  ASSERT_TRUE(folder_->Backup(archive_, "", false, false, all_, 6));
  TDataSession other(GetEngine());
  TDataDirectory* restored = other.OpenDirectory("Copy", target_.path());
  // An empty list selects no table, not all of them, and still counts as success.
  EXPECT_TRUE(restored->Restore(archive_, {}, false, false));
  EXPECT_TRUE(FolderFiles(target_.path()).empty());
}

TEST_F(BackupTest, RestoreOfATableWithoutBlobsLeavesItsBlobFileAlone) {
  ASSERT_TRUE(folder_->Backup(archive_, "", false, false, {"Plain"}, 0));
  // Plain has no BLOB fields, so this file is not the table's own. A restore over the existing
  // table must neither replace nor delete it.
  WriteFileBytes(source_.File("plain.blb"), "left as it was");
  ASSERT_TRUE(folder_->Restore(archive_, {"Plain"}, false, false));
  EXPECT_EQ(ReadFileBytes<std::string>(source_.File("plain.blb")), "left as it was");
}

TEST_F(BackupTest, ArchiveFromAnotherEngineSignatureIsRefused) {
  ASSERT_TRUE(folder_->Backup(archive_, "", false, false, {"Plain"}, 0));
  std::string bytes = ReadFileBytes<std::string>(archive_);
  // XOR with a nonzero value is certain to change the first byte of the stored signature digest.
  bytes[0] = char(bytes[0] ^ 0x55);
  WriteFileBytes(archive_, bytes);
  std::string description;
  std::vector<std::string> tables;
  double when;
  EXPECT_FALSE(folder_->GetBackupInfo(archive_, description, tables, when));
  TDataDirectory* target = session_->OpenDirectory("Copy", target_.path());
  EXPECT_FALSE(target->Restore(archive_, {"Plain"}, false, false));
  EXPECT_TRUE(FolderFiles(target_.path()).empty());
}

// Builds an archive by hand whose one section stores `data_name`.
std::string HostileArchive(const std::string& data_name, const std::string& index_name) {
  BackupHeader header;
  // The digest is the engine's own, so the archive passes the signature check and a refusal must
  // come from the names.
  auto digest = GetEngine()->SignatureDigest();
  std::copy(digest.begin(), digest.end(), header.signature.begin());
  header.tables = {"evil"};
  ByteWriter w;
  w.Raw(header.Encode().data(), header.Encode().size());
  // Follows the layout walked through in the level 0 test: a length byte, the name, the BLOB field
  // count, the size and the contents. Sizes and contents agree, which leaves the names as the one
  // thing wrong.
  w.U8(uint8_t(data_name.size()));
  w.Raw(data_name.data(), data_name.size());
  // Zero BLOB fields, so the reader expects the index part right after the data.
  w.I32(0);
  w.I64(4);
  w.Raw("AAAA", 4);
  w.U8(uint8_t(index_name.size()));
  w.Raw(index_name.data(), index_name.size());
  w.I64(4);
  w.Raw("BBBB", 4);
  return w.data();
}

TEST_F(BackupTest, NamesThatLeaveTheFolderAreRefused) {
  // The pairs cover parent folders, subfolders, a bare "..", a backslash, a wrong extension, the
  // lock file's name, an index that belongs to another table, and one name used for both files.
  struct Case {
    const char* data;
    const char* index;
  } cases[] = {
      {"../evil.dat", "../evil.idx"}, {"sub/evil.dat", "sub/evil.idx"}, {"..", "evil.idx"},
      {"evil.dat", "../../evil.idx"}, {"evil.dat", "kvdb.lck"},         {"evil.dat", "other.idx"},
      {"evil.txt", "evil.idx"},       {"\\evil.dat", "\\evil.idx"},     {"evil.dat", "evil.dat"},
  };
  // The target is a folder inside the temporary one, so a file that escapes through "../" lands
  // where the test can still see it.
  TDataDirectory* target = session_->OpenDirectory("Copy", target_.path() + "/inner");
  std::filesystem::create_directories(target_.File("inner"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " " + c.index);
    WriteFileBytes(archive_, HostileArchive(c.data, c.index));
    // Cleared for each case, so an error line from the case before cannot satisfy the check.
    log_.clear();
    target->SetLogHandler([this](const std::string& line) { log_.push_back(line); });
    // The odd names are asked for as well, so an entry cannot be passed over merely because its
    // table is not on the list.
    EXPECT_FALSE(target->Restore(archive_, {"evil", "..", "../evil"}, false, false));
    EXPECT_TRUE(LogHas("Error during restore of database"));
    // FolderFiles skips directories, so the inner folder itself does not count here.
    EXPECT_TRUE(FolderFiles(target_.path()).empty());
    EXPECT_TRUE(FolderFiles(target_.File("inner")).empty());
  }
}

TEST_F(BackupTest, TruncatedOrCorruptArchiveChangesNothing) {
  // The seed is put into the trace, so a failing run can be repeated with the same cuts and flips.
  uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 random(seed);
  ASSERT_TRUE(folder_->Backup(archive_, "", false, false, all_, 6));
  const std::string good = ReadFileBytes<std::string>(archive_);
  // The target already holds an older "Plain": a failed restore must leave it whole.
  TDataDirectory* target = session_->OpenDirectory("Copy", target_.path());
  target->CloseTable(target->CreateTable("Plain", TestDefinition()));
  const auto before = FolderFiles(target_.path());

  // The fixed cuts fall before the first byte, in the signature, after it and among the table
  // names; the last one drops a single byte from the end.
  std::vector<size_t> cuts = {0, 10, 20, 40, good.size() / 3, good.size() / 2, good.size() - 1};
  // The remainder is at most size - 1, so every cut really removes something.
  for (int i = 0; i < int(test::StressSize(200, 6)); ++i) cuts.push_back(size_t(random() % good.size()));
  for (size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    WriteFileBytes(archive_, good.substr(0, cut));
    EXPECT_FALSE(target->Restore(archive_, all_, false, false));
    // Stops at the first difference, because later rounds compare against the same folder and
    // would fail for this one's damage.
    ASSERT_EQ(FolderFiles(target_.path()), before);
  }
  // Flipped bytes inside the compressed chunks and the size fields.
  for (int i = 0; i < int(test::StressSize(200, 6)); ++i) {
    std::string bad = good;
    // With an empty description and three names, the header takes 32 + 1 + 4 + 6 + 9 + 6 = 58
    // bytes in the layout checked at level 0, so flips from 60 on hit the sections.
    size_t at = 60 + size_t(random() % (good.size() - 60));
    // The mask lies between 1 and 255, never 0, so the byte always changes.
    bad[at] = char(bad[at] ^ (1 + random() % 255));
    WriteFileBytes(archive_, bad);
    if (!target->Restore(archive_, all_, false, false)) {
      ASSERT_EQ(FolderFiles(target_.path()), before) << "flip at " << at;
    } else {
      // A flip the archive cannot notice (a stored name now naming no
      // listed table, say) restores what it names; put the folder back.
      for (const auto& [name, bytes] : FolderFiles(target_.path())) std::filesystem::remove(target_.File(name));
      // The next round compares with the same snapshot, so the folder must match it again.
      for (const auto& [name, bytes] : before) WriteFileBytes(target_.File(name), bytes);
    }
  }
}

TEST_F(BackupTest, BackupOfTheMemoryDatabaseRestoresIntoIt) {
  TDataSession session(GetEngine());
  // An empty path opens the database held in memory; the archive is still an ordinary file on
  // disk.
  TDataDirectory* memory = session.OpenDirectory("Memory", "");
  memory->CloseTable(memory->CreateTable("Scratch", TestDefinition(true)));
  TDataTable* t = memory->OpenTable("Scratch", "Scratch");
  AppendRecord(t, 7, 70);
  memory->CloseTable(t);
  ASSERT_TRUE(memory->Backup(archive_, "", false, false, {"Scratch"}, 6));
  // With the table gone, the record read at the end can have come from nowhere but the archive.
  memory->DeleteTable("Scratch");
  ASSERT_FALSE(memory->TableExists("Scratch"));
  ASSERT_TRUE(memory->Restore(archive_, {"Scratch"}, false, false));
  t = memory->OpenTable("Scratch", "Scratch");
  auto rows = test::ReadRecords(t);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 70);
  memory->CloseTable(t);
  memory->DeleteTable("Scratch");
}

}  // namespace
}  // namespace kvdb

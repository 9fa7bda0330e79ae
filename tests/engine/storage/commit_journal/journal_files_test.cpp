// The journal's own files: what a journal found in a folder may name and who
// may have written it, what killed writers leave behind, and who may read a
// journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/os_services.h"
#include "engine/storage/commit_journal.h"
#include "engine/storage/fault_injection.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::GetInt;
using test::GetText;
using test::SetInt;
using test::SetText;

constexpr int32_t kId = 1;
constexpr int32_t kName = 2;
const char* const kLockFile = "kvdb.lck";

TableStructure Structure() {
  std::vector<test::FieldShape> fields(2);
  fields[0].name = "ID";
  fields[1].name = "Name";
  fields[1].type = dtString;
  fields[1].size = 40;
  test::IndexShape primary{"", {kId}, true};
  return test::MakeStructure(fields, &primary);
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The names in a folder that begin with `prefix`.
std::vector<std::string> Named(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

std::vector<std::string> Journals(const std::string& folder) {
  return Named(folder, std::string(kLockFile) + "-journal-");
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A journal as a writer of an older build leaves it, record by record: the
// magic, the type, the payload length, the unit's nonce, the payload and a
// 64-bit FNV-1a of all that. This build still reads and rolls back such
// journals.
class JournalImage {
 public:
  void File(uint32_t index, int64_t old_size, const std::string& name, const std::string& table) {
    std::string p;
    Put(p, index, 4);
    Put(p, uint64_t(old_size), 8);
    Text(p, name);
    Text(p, table);
    Record(1, p);
  }
  void Region(uint32_t file, int64_t offset, const std::string& old_bytes) {
    std::string p;
    Put(p, file, 4);
    Put(p, uint64_t(offset), 8);
    Put(p, old_bytes.size(), 4);
    p += old_bytes;
    Record(2, p);
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  static void Put(std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
  }
  static void Text(std::string& out, const std::string& s) {
    Put(out, s.size(), 2);
    out += s;
  }
  void Record(uint32_t type, const std::string& payload) {
    std::string r;
    Put(r, 0x524A564B, 4);
    Put(r, type, 4);
    Put(r, payload.size(), 4);
    Put(r, 0x1234567890ABCDEFull, 8);
    r += payload;
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : r) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
    Put(r, h, 8);
    bytes_ += r;
  }
  std::string bytes_;
};

class JournalFilesTest : public ::testing::Test {
 protected:
  // A folder with the table Items of `records` records.
  std::string MakeFolder(const std::string& name, int records = 3) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(ForceDirectories(path));
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Seed", path);
    folder->CloseTable(folder->CreateTable("Items", Structure().ToDefinition()));
    TDataCursor c(folder);
    c.SetTableName("Items");
    c.OpenCursor();
    std::vector<uint8_t> rec = c.CreateRecordBuffer();
    for (int32_t id = 1; id <= records; ++id) {
      c.InitRecord(rec.data());
      SetInt(c, rec.data(), kId, id);
      SetText(c, rec.data(), kName, "item " + std::to_string(id));
      c.AppendRecord(rec.data());
    }
    c.CloseCursor();
    return path;
  }

  // The names of the table's records, read by a session of its own.
  static std::vector<std::string> Names(const std::string& path, const std::string& table = "Items") {
    TDataSession session(GetEngine());
    TDataCursor c(session.OpenDirectory("Reader", path));
    c.SetTableName(table);
    c.OpenCursor();
    std::vector<std::string> names;
    std::vector<uint8_t> rec = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(rec.data()) == kStatusOk) names.push_back(GetText(c, rec.data(), kName));
    return names;
  }

  static bool Verifies(const std::string& path) {
    TDataSession session(GetEngine());
    TDataCursor c(session.OpenDirectory("Check", path));
    c.SetTableName("Items");
    c.SetExclusive(true);
    return c.RepairTable({.verify_only = true});
  }

  // Sets the name of record `id` in one change of its own.
  static void Rename(TDataCursor& c, int32_t id, const std::string& name) {
    std::vector<uint8_t> rec = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(rec.data()) == kStatusOk) {
      if (GetInt(c, rec.data(), kId) != id) continue;
      ASSERT_EQ(c.GetCurRecord(rec.data(), true), kStatusOk);
      SetText(c, rec.data(), kName, name);
      c.ModifyRecord(rec.data());
      return;
    }
    ADD_FAILURE() << "no record " << id;
  }

  test::TempDir dir_;
};

// A journal that names anything but its table's files, or that neither the
// folder's owner nor this user wrote, is never carried out: it is renamed
// aside, the table opens with an error that names where it now lies, and
// the next open finds the table as it was.
TEST_F(JournalFilesTest, ForeignOrStrangeJournalIsRefusedAndKeptAside) {
  struct Case {
    const char* what;
    // Plants the journal in `folder` as `name`; `victim` lies outside.
    std::function<void(const std::string& folder, const std::string& name, const std::string& victim)> plant;
    bool needs_root;
  };
  auto journal_over = [](const std::string& file, const std::string& table) {
    JournalImage j;
    j.File(0, 0, file, table);  // cut to nothing
    j.Region(0, 0, "overwritten by a planted journal");
    return j.Bytes();
  };
  const std::vector<Case> cases = {
      {"a file outside the folder",
       [&](const std::string& folder, const std::string& name, const std::string&) {
         WriteFile(folder + "/" + name, journal_over("../victim.dat", "Items"));
       },
       false},
      {"a whole path to a file outside the folder",
       [&](const std::string& folder, const std::string& name, const std::string& victim) {
         // An older journal's whole path counts by its last part, which
         // must then be a file of the table it names.
         WriteFile(folder + "/" + name, journal_over(victim, "Items"));
       },
       false},
      {"a file of the folder that is not the table's",
       [&](const std::string& folder, const std::string& name, const std::string&) {
         WriteFile(folder + "/notes.txt", "notes");
         WriteFile(folder + "/" + name, journal_over("notes.txt", "Items"));
       },
       false},
      {"the folder's lock file",
       [&](const std::string& folder, const std::string& name, const std::string&) {
         WriteFile(folder + "/" + name, journal_over(kLockFile, "Items"));
       },
       false},
      {"a symbolic link to a journal",
       [&](const std::string& folder, const std::string& name, const std::string& victim) {
         WriteFile(victim + ".journal", journal_over("items.dat", "Items"));
         ASSERT_EQ(::symlink((victim + ".journal").c_str(), (folder + "/" + name).c_str()), 0);
       },
       false},
      {"another user's journal in a folder that user does not own",
       [&](const std::string& folder, const std::string& name, const std::string&) {
         WriteFile(folder + "/" + name, journal_over("items.dat", "Items"));
         ASSERT_EQ(::chown((folder + "/" + name).c_str(), 4242, 4242), 0);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    const std::string folder = MakeFolder("db" + std::to_string(++n));
    const std::string victim = dir_.File("victim" + std::to_string(n) + ".dat");
    WriteFile(victim, "the victim's own bytes");
    const std::string table_before = ReadFile(folder + "/items.dat");
    const std::string name = std::string(kLockFile) + "-journal-99999-" + std::to_string(n);
    c.plant(folder, name, dir_.File("victim" + std::to_string(n) + ".dat"));
    if (HasFatalFailure()) return;

    TDataSession session(GetEngine());
    TDataDirectory* directory = session.OpenDirectory("Opener", folder);
    TDataCursor cursor(directory);
    cursor.SetTableName("Items");
    std::string reported;
    try {
      cursor.OpenCursor();
      ADD_FAILURE() << "the table opened without a word";
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KVDB_OSEACCES);
      reported = e.ErrorTableName();
    }
    const std::vector<std::string> aside = Named(folder, std::string(kLockFile) + "-refused-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(reported, folder + "/" + aside[0]);
    EXPECT_TRUE(Journals(folder).empty());
    EXPECT_EQ(ReadFile(victim), "the victim's own bytes");
    EXPECT_EQ(ReadFile(folder + "/items.dat"), table_before);
    cursor.OpenCursor();  // nothing stands in the way any more
    cursor.CloseCursor();
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"item 1", "item 2", "item 3"}));
  }
}

// A journal of the folder's owner, in a folder another user may write, is
// still carried out.
TEST_F(JournalFilesTest, JournalOfTheFoldersOwnerIsCarriedOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const std::string folder = MakeFolder("db");
  const std::string data = folder + "/items.dat";
  const std::string before = ReadFile(data);
  JournalImage j;
  j.File(0, int64_t(before.size()), "items.dat", "Items");
  j.Region(0, 0, before.substr(0, 512));
  const std::string name = folder + "/" + kLockFile + "-journal-99999-1";
  WriteFile(name, j.Bytes());
  // The change the journal takes back: a spoiled header.
  std::string spoiled = before;
  for (size_t i = 16; i < 64; ++i) spoiled[i] = 'x';
  WriteFile(data, spoiled);
  ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(name.c_str(), 4242, 4242), 0);
  EXPECT_EQ(Names(folder).size(), 3u);
  EXPECT_EQ(ReadFile(data), before);
  EXPECT_TRUE(Journals(folder).empty());
}

// A journal of an older build names whole paths: it is carried out on the
// files of the folder it lies in, by their last parts, whatever the path
// says, and the files at that path are never touched.
TEST_F(JournalFilesTest, OlderJournalWithWholePathsRollsBackTheFolderItLiesIn) {
  const std::string folder = MakeFolder("db");
  const std::string elsewhere = dir_.File("old-place");
  ASSERT_TRUE(ForceDirectories(elsewhere));
  WriteFile(elsewhere + "/items.dat", "the old place's bytes");
  const std::string data = folder + "/items.dat";
  const std::string before = ReadFile(data);
  JournalImage j;
  j.File(0, int64_t(before.size()), elsewhere + "/items.dat", "Items");
  j.Region(0, 0, before.substr(0, 512));
  WriteFile(folder + "/" + kLockFile + "-journal-99999-1", j.Bytes());
  // The unit's writes: a spoiled header and a grown file.
  std::string changed = before;
  for (size_t i = 16; i < 64; ++i) changed[i] = 'x';
  changed += std::string(4096, 'y');
  WriteFile(data, changed);

  EXPECT_EQ(Names(folder), (std::vector<std::string>{"item 1", "item 2", "item 3"}));
  EXPECT_EQ(ReadFile(data), before);
  EXPECT_EQ(ReadFile(elsewhere + "/items.dat"), "the old place's bytes");
  EXPECT_TRUE(Journals(folder).empty());
  EXPECT_TRUE(Verifies(folder));
}

// Writers killed after their changes, or in the middle of one, leave no
// journal behind once the folder is opened again, and what a read looks at
// does not grow with the number of kills.
TEST_F(JournalFilesTest, KilledWritersLeaveNothingBehind) {
  const std::string folder = MakeFolder("db", 500);
  auto scan = [&] {
    TDataSession session(GetEngine());
    TDataCursor c(session.OpenDirectory("Reader", folder));
    c.SetTableName("Items");
    c.OpenCursor();
    std::vector<uint8_t> rec = c.CreateRecordBuffer();
    int n = 0;
    const auto start = std::chrono::steady_clock::now();
    c.SetToBegin();
    while (c.GetNextRecord(rec.data()) == kStatusOk) ++n;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(n, 500);
    return std::pair{OpenDescriptors(), std::chrono::duration<double, std::milli>(took).count()};
  };
  const auto [descriptors_before, ms_before] = scan();

  constexpr int kKills = 40;
  for (int k = 0; k < kKills; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      TDataSession session(GetEngine());
      TDataCursor c(session.OpenDirectory("Writer", folder));
      c.SetTableName("Items");
      c.OpenCursor();
      // Every other one dies in the middle of its change.
      if (k % 2 == 1) ArmFaultPlan(FaultPlan{.stop_before = 2});
      Rename(c, 1 + k % 500, "renamed " + std::to_string(k));
      ::kill(::getpid(), SIGKILL);
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  scan();  // the first reader finishes what the last one left
  EXPECT_TRUE(Journals(folder).empty()) << Journals(folder).size() << " journals left";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto [descriptors_after, ms_after] = scan();
  EXPECT_LE(descriptors_after, descriptors_before + 2);
  RecordProperty("scan_ms_before", std::to_string(ms_before));
  RecordProperty("scan_ms_after", std::to_string(ms_after));
  EXPECT_TRUE(Verifies(folder));
}

// The read system calls this process made so far.
int64_t ReadCalls() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value)
    if (key == "syscr:") return value;
  return -1;
}

// A server has a folder object, and so a journal, per session: a check of a
// table lock that read the start of every journal of the folder cost each
// lock a read per session. The sessions of one process know each other's
// journals; only those of other processes are read. What the checks see
// stays the same: a journal of this process with records of the table still
// holds the others back, and one its writer gave up is rolled back.
TEST_F(JournalFilesTest, SessionsOfOneProcessCheckEachOthersJournalsWithoutReadingThem) {
  if (ReadCalls() < 0) GTEST_SKIP() << "no read count in /proc/self/io";
  const std::string folder = MakeFolder("db", 20);
  constexpr int kSessions = 40;
  std::vector<std::unique_ptr<TDataSession>> sessions;
  std::vector<std::unique_ptr<TDataCursor>> cursors;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<TDataSession>(GetEngine()));
    cursors.push_back(std::make_unique<TDataCursor>(sessions.back()->OpenDirectory("Writer", folder)));
    cursors.back()->SetTableName("Items");
    cursors.back()->OpenCursor();
    Rename(*cursors.back(), 1 + i % 20, "session " + std::to_string(i));
  }
  ASSERT_GE(Journals(folder).size(), size_t(kSessions));

  // The check every table lock of a session makes.
  TJournalWatch* watch = cursors[2]->GetDirectory()->Watch();
  ASSERT_NE(watch, nullptr);
  constexpr int kChecks = 200;
  const int64_t before = ReadCalls();
  for (int i = 0; i < kChecks; ++i) ASSERT_EQ(watch->Check("Items"), TJournalWatch::State::kClear);
  const int64_t reads = ReadCalls() - before;
  EXPECT_LT(reads, kChecks * kSessions / 4) << reads << " reads for " << kChecks << " checks";

  // Another session's change in the middle of its journal unit holds this
  // table's readers back: they find the journal busy, not clear.
  TDataDirectory* other = cursors[1]->GetDirectory();
  TCommitJournal* journal = other->Journal();
  ASSERT_NE(journal, nullptr);
  // The table is known by its name as the folder compares names, however
  // the change spelled it, and checked again at once after many clear
  // checks in a row.
  for (const char* spelling : {"Items", "ITEMS", "items ", " iTeMs"}) {
    SCOPED_TRACE(spelling);
    journal->BeginUnit(false);
    journal->Cover(other->Path() + "items.dat", spelling, 0, 16);
    EXPECT_EQ(watch->Check("Items"), TJournalWatch::State::kBusy);
    EXPECT_EQ(watch->Check("Other"), TJournalWatch::State::kClear);
    journal->FinishUnit();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(watch->Check("Items"), TJournalWatch::State::kClear);
  }
  // A session that closes its folder takes its journal away; the others'
  // changes are seen as before.
  cursors[1].reset();
  sessions[1].reset();
  EXPECT_EQ(watch->Check("Items"), TJournalWatch::State::kClear);
  TCommitJournal* third = cursors[3]->GetDirectory()->Journal();
  ASSERT_NE(third, nullptr);
  third->BeginUnit(false);
  third->Cover(cursors[3]->GetDirectory()->Path() + "items.dat", "Items", 0, 16);
  EXPECT_EQ(watch->Check("Items"), TJournalWatch::State::kBusy);
  third->FinishUnit();
  EXPECT_EQ(watch->Check("Items"), TJournalWatch::State::kClear);
}

// A server's sessions open and close a folder again and again: the journal a
// closed folder retired waits, locked, for the next folder object of the
// process, which writes through it as through a new one. No reader takes it
// for a dead writer's, and it goes when the waiting ends.
// Outside a server a closed folder's journal goes with it.
TEST_F(JournalFilesTest, ServerFoldersReuseARetiredJournal) {
  const std::string folder = MakeFolder("db");
  struct ServerMode {
    ServerMode() { GetEngine()->SetServerMode(true); }
    ~ServerMode() {
      GetEngine()->SetServerMode(false);
      TCommitJournal::ReleaseRetiredFiles();
    }
  } server_mode;
  std::string journal;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TDataSession session(GetEngine());
    TDataCursor c(session.OpenDirectory("Writer", folder));
    c.SetTableName("Items");
    c.OpenCursor();
    Rename(c, 1, "round " + std::to_string(round));
    const std::vector<std::string> journals = Journals(folder);
    ASSERT_EQ(journals.size(), 1u);
    if (round == 0) journal = journals[0];
    EXPECT_EQ(journals[0], journal);
  }
  // Waiting for reuse, with no folder object open: a reader of another
  // process leaves it alone.
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = Names(folder) == std::vector<std::string>{"round 2", "item 2", "item 3"};
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Journals(folder), std::vector<std::string>{journal});
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"round 2", "item 2", "item 3"}));
  TCommitJournal::ReleaseRetiredFiles();
  EXPECT_TRUE(Journals(folder).empty());

  GetEngine()->SetServerMode(false);
  {
    TDataSession session(GetEngine());
    TDataCursor c(session.OpenDirectory("Writer", folder));
    c.SetTableName("Items");
    c.OpenCursor();
    Rename(c, 3, "alone");
  }
  EXPECT_TRUE(Journals(folder).empty());
  EXPECT_TRUE(Verifies(folder));
}

// The journal holds copies of its tables' bytes: it is no more readable than
// they are. A table of looser permissions after one of tighter ones does not
// open the earlier table's bytes to more users.
TEST_F(JournalFilesTest, JournalTakesItsTablesPermissions) {
  const mode_t old_umask = ::umask(022);
  struct Case {
    mode_t table;
    mode_t journal;
  };
  for (const Case& k : {Case{0600, 0600}, Case{0640, 0640}, Case{0660, 0660}, Case{0644, 0644}}) {
    SCOPED_TRACE(k.table);
    const std::string folder = MakeFolder("db" + std::to_string(k.table));
    for (const char* ext : {".dat", ".idx", ".blb"}) ::chmod((folder + "/items" + ext).c_str(), k.table);
    TDataSession session(GetEngine());
    TDataCursor c(session.OpenDirectory("Writer", folder));
    c.SetTableName("Items");
    c.OpenCursor();
    Rename(c, 2, "changed");
    const std::vector<std::string> journals = Journals(folder);
    ASSERT_EQ(journals.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/" + journals[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, k.journal);
  }

  // One folder object's journal, first for a private table, then for a
  // shared one.
  const std::string folder = MakeFolder("mixed", 0);
  {
    TDataSession session(GetEngine());
    TDataDirectory* directory = session.OpenDirectory("Seed", folder);
    directory->CloseTable(directory->CreateTable("Open", Structure().ToDefinition()));
  }
  for (const char* ext : {".dat", ".idx", ".blb"}) {
    ::chmod((folder + "/items" + ext).c_str(), 0600);
    ::chmod((folder + "/open" + ext).c_str(), 0644);
  }
  const std::string secret = "private-" + std::string(30, 's');
  TDataSession session(GetEngine());
  TDataDirectory* directory = session.OpenDirectory("Writer", folder);
  TDataCursor items(directory), open(directory);
  items.SetTableName("Items");
  open.SetTableName("Open");
  items.OpenCursor();
  open.OpenCursor();
  std::vector<uint8_t> rec = items.CreateRecordBuffer();
  items.InitRecord(rec.data());
  SetInt(items, rec.data(), kId, 1);
  SetText(items, rec.data(), kName, secret);
  items.AppendRecord(rec.data());
  Rename(items, 1, "changed");  // the journal now held the secret
  std::vector<uint8_t> orec = open.CreateRecordBuffer();
  open.InitRecord(orec.data());
  SetInt(open, orec.data(), kId, 1);
  SetText(open, orec.data(), kName, "public");
  open.AppendRecord(orec.data());
  const std::vector<std::string> journals = Journals(folder);
  ASSERT_EQ(journals.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/" + journals[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode_t(0644));
  EXPECT_EQ(ReadFile(folder + "/" + journals[0]).find(secret), std::string::npos);
  ::umask(old_umask);
}

// The work a flush of all files does meanwhile: it counts its runs and
// notes whether each ran on the thread that asked for the flush.
int g_meanwhile_runs = 0;
bool g_meanwhile_on_caller = true;
std::thread::id g_flush_caller;
void Meanwhile() {
  ++g_meanwhile_runs;
  g_meanwhile_on_caller = g_meanwhile_on_caller && std::this_thread::get_id() == g_flush_caller;
}

// A commit flushes the files it wrote all at once; it still answers for the
// first of them that could not be flushed, with its error, and armed with a
// fault plan it flushes them one after the other, each its own event. Work
// given to do meanwhile runs once, on the caller's thread, whatever the
// flushes answer (also with no file to flush).
TEST(FlushAll, NamesTheFirstFileThatFailedAndCountsEachFlushWhenArmed) {
  test::TempDir dir;
  std::vector<int> fds;
  for (const char* name : {"a", "b", "c"}) {
    fds.push_back(::open(dir.File(name).c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_GE(fds.back(), 0);
    ASSERT_EQ(::pwrite(fds.back(), name, 1, 0), 1);
  }
  const struct {
    std::vector<int> fds;
    int failed;
  } cases[] = {{{}, -1}, {{fds[0]}, -1}, {fds, -1}, {{fds[0], -1, fds[1], -2}, 1}, {{-1, fds[2]}, 0}};
  g_flush_caller = std::this_thread::get_id();
  for (const auto& c : cases) {
    for (void (*meanwhile)() : {static_cast<void (*)()>(nullptr), &Meanwhile}) {
      SCOPED_TRACE(testing::Message() << c.fds.size() << " files, work meanwhile: " << (meanwhile != nullptr));
      g_meanwhile_runs = 0;
      errno = 0;
      EXPECT_EQ(FaultFlushAll(c.fds.data(), int(c.fds.size()), meanwhile), c.failed);
      if (c.failed >= 0) {
        EXPECT_EQ(errno, EBADF);
      }
      EXPECT_EQ(g_meanwhile_runs, meanwhile ? 1 : 0);
    }
  }
  EXPECT_TRUE(g_meanwhile_on_caller);
  for (void (*meanwhile)() : {static_cast<void (*)()>(nullptr), &Meanwhile}) {
    g_meanwhile_runs = 0;
    ArmFaultPlan({});
    EXPECT_EQ(FaultFlushAll(fds.data(), int(fds.size()), meanwhile), -1);
    EXPECT_EQ(FaultEventCount(), 3);
    ArmFaultPlan({.fail_at = 2, .fail_writes = false});
    EXPECT_EQ(FaultFlushAll(fds.data(), int(fds.size()), meanwhile), 1);
    EXPECT_EQ(FaultEventCount(), 2);
    DisarmFaultPlan();
    EXPECT_EQ(g_meanwhile_runs, meanwhile ? 2 : 0);
  }
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace kvdb

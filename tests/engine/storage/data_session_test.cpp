// Local sessions: settings and their defaults, the private folder, passwords,
// folder sharing, and the one seam through which a remote session branches.
#include "engine/storage/data_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/cursor/remote_cursor_link.h"
#include "engine/storage/data_directory.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

// Checks what a TDataSession keeps for its user: settings and their defaults, the private folder,
// the passwords and the folders it shares and counts. The tests build their sessions on the engine
// that GetEngine returns. RecordingLink takes the place of a server: once SetRemoteLink has handed
// it to a session, password, folder and backup calls go to the link, and the texts it records let
// a test check their order and number.
TEST(DataSession, DefaultsAreThoseOfTheEngine) {
  TDataSession session(GetEngine());
  EXPECT_EQ(session.ProgressSteps(), 20);
  EXPECT_EQ(session.LockRetryCount(), 15);
  EXPECT_EQ(session.LockWaitTime(), 100);
  EXPECT_EQ(session.LockProtocol(), lpPessimistic);
  EXPECT_FALSE(session.ForceBufferFlush());
  EXPECT_FALSE(session.StrictChangeDetection());
  EXPECT_FALSE(session.IsRemote());
}

TEST(DataSession, ProgressStepIsWholePercentOfTheSteps) {
  struct Case {
    // The step is 100 divided by the number of steps, cut to a whole number: 3 steps give 33 and
    // 1000 give 0. A setting of 0 gives 100, so it must not reach the division.
    uint16_t steps;
    uint32_t percent;
  } cases[] = {{0, 100}, {1, 100}, {3, 33}, {20, 5}, {100, 1}, {1000, 0}};
  TDataSession session(GetEngine());
  for (const Case& c : cases) {
    session.SetProgressSteps(c.steps);
    EXPECT_EQ(session.GetProgressStep(), c.percent) << c.steps << " steps";
  }
}

TEST(DataSession, PrivateFolderIsTheProcessOwnAndPathsAreCleaned) {
  TDataSession session(GetEngine());
  std::string dir = session.GetPrivateDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Temporary names made in it cannot be watched or taken by other users.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Cleaning drops the blanks around a path, turns backslashes into slashes and ends it with one
  // slash, adding none where the path already has it.
  session.SetPrivateDir("  /base/db  ");
  EXPECT_EQ(session.GetPrivateDir(), "/base/db/");
  session.SetPrivateDir("\\data\\other\\");
  EXPECT_EQ(session.GetPrivateDir(), "/data/other/");
  session.SetPrivateDir("");
  // PrivateDir gives the stored text and GetPrivateDir the folder in use, so the empty setting
  // shows only in the first.
  EXPECT_EQ(session.PrivateDir(), "");
  std::string current = session.GetPrivateDir();  // the current folder
  EXPECT_EQ(current.back(), '/');
}

TEST(DataSession, PasswordsAreKeptOnceAndRemovedOnesComeBack) {
  TDataSession session(GetEngine());
  // Three calls leave one password: the second repeats a text already held, and the empty text is
  // ignored.
  session.AddPassword("alpha");
  session.AddPassword("alpha");
  session.AddPassword("");
  EXPECT_EQ(session.PasswordCount(), 1u);
  TDataPassword* first = session.FindPassword("alpha");
  ASSERT_NE(first, nullptr);

  session.RemovePassword("alpha");
  EXPECT_EQ(session.PasswordCount(), 0u);
  EXPECT_EQ(session.RemovedPasswordCount(), 1u);
  EXPECT_FALSE(session.HasPassword("alpha"));
  // Open tables may still use a removed password's key: the object is kept
  // and taken back when the text is added again.
  session.AddPassword("alpha");
  EXPECT_EQ(session.FindPassword("alpha"), first);
  EXPECT_EQ(session.RemovedPasswordCount(), 0u);

  session.AddPassword("beta");
  session.RemoveAllPasswords();
  EXPECT_EQ(session.PasswordCount(), 0u);
  EXPECT_EQ(session.RemovedPasswordCount(), 2u);
  // This lets go of the kept objects, so the pointer in first must not be used past this point.
  session.FreeRemovedPasswords();
  EXPECT_EQ(session.RemovedPasswordCount(), 0u);
}

TEST(DataSession, PasswordEqualityIsExactNotBlindToAccentsOrCase) {
  TDataSession session(GetEngine());
  session.AddPassword("pass\xE9");  // "passé" in Windows-1252
  EXPECT_TRUE(session.HasPassword("pass\xE9"));
  EXPECT_FALSE(session.HasPassword("passe"));
  EXPECT_FALSE(session.HasPassword("PASS\xC9"));
  session.AddPassword("passe");
  EXPECT_EQ(session.PasswordCount(), 2u);
  session.AddPassword("Secret");
  EXPECT_FALSE(session.HasPassword("secret"));
}

TEST(DataSession, CheckValueFindsItsPasswordByDigest) {
  TDataSession session(GetEngine());
  session.AddPassword("one");
  session.AddPassword("two");
  TDataPassword* two = session.FindPassword("two");
  // The stored check value: the digest encrypted with the password's own key.
  uint8_t check[16];
  std::memcpy(check, two->GetDigest().data(), 16);
  two->Key()->EncryptBuffer(check, 16);
  // The argument is the encrypted value and not the plain digest, so the match depends on the key
  // of each password. With one bit flipped, neither of the two held here may match.
  EXPECT_EQ(session.FindPasswordByDigest(check), two);
  check[3] ^= 1;
  EXPECT_EQ(session.FindPasswordByDigest(check), nullptr);

  // An adopted password shares the key without owning it.
  TDataPassword copy(&session);
  copy.Assign(*two);
  EXPECT_EQ(copy.Key(), two->Key());
  EXPECT_FALSE(copy.OwnsKey());
  EXPECT_TRUE(two->OwnsKey());
}

TEST(DataSession, FoldersAreSharedAndCounted) {
  test::TempDir dir;
  TDataSession session(GetEngine());
  TDataDirectory* a = session.OpenDirectory("Main", dir.path());
  TDataDirectory* b = session.OpenDirectory("Main", dir.path() + "/");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->RefCount(), 2);
  // Another name for the same path is the same folder unless names must match.
  EXPECT_EQ(session.OpenDirectory("Other", dir.path()), a);
  TDataDirectory* named = session.OpenDirectory("Other", dir.path(), true);
  EXPECT_NE(named, a);
  EXPECT_EQ(session.DirectoryCount(), 2u);

  // This folder was opened three times, twice as Main and once as Other, so two closes leave it
  // open and the third ends it. The pointer must not be used after that.
  session.CloseDirectory(a);
  session.CloseDirectory(a);
  EXPECT_EQ(session.DirectoryCount(), 2u);
  session.CloseDirectory(a);
  EXPECT_EQ(session.DirectoryCount(), 1u);
  session.CloseDirectory(named);
  EXPECT_EQ(session.DirectoryCount(), 0u);
}

TEST(DataSession, MemoryInAnyCaseIsTheInMemoryDatabase) {
  // A database without a folder opens the current folder (and its lock file
  // there): never the folder the run starts in.
  test::TempDir current;
  // Declared after the temporary folder, so the former current folder is restored before the
  // temporary one goes away.
  test::ScopedCurrentDir in_current(current.path());
  TDataSession session(GetEngine());
  for (const char* name : {"Memory", "MEMORY", "memory", " mEmOrY "}) {
    TDataDirectory* folder = session.OpenDirectory(name, "");
    EXPECT_TRUE(folder->IsMemory()) << name;
    session.CloseDirectory(folder);
  }
  TDataDirectory* disk = session.OpenDirectory("Memories", "");
  EXPECT_FALSE(disk->IsMemory());
  session.CloseDirectory(disk);
}

TEST(DataSession, DatabaseNameIsCutToSixtyCharacters) {
  test::TempDir current;
  test::ScopedCurrentDir in_current(current.path());
  TDataSession session(GetEngine());
  std::string long_name(70, 'x');
  TDataDirectory* folder = session.OpenDirectory(long_name, "");
  EXPECT_EQ(folder->DatabaseName(), std::string(60, 'x'));
  session.CloseDirectory(folder);
}

// A stand-in for the later remote client that records what reached it.
class RecordingLink : public RemoteSessionLink {
 public:
  // Holds one text for each recorded call, in order. Queries such as GetTableNames and TableExists
  // add none, so a test that compares the whole list does not have to expect them.
  std::vector<std::string> calls;
  bool logged_in = false;
  bool fail_close = false;

  void AddPassword(std::string_view text) override { calls.push_back("add " + std::string(text)); }
  void RemovePassword(std::string_view text) override { calls.push_back("remove " + std::string(text)); }
  void RemoveAllPasswords() override { calls.push_back("remove all"); }
  void SendSessionParams() override { calls.push_back("params"); }
  OpenedDirectory OpenDirectory(std::string_view name, bool keep) override {
    calls.push_back("open " + std::string(name));
    // The handle 77 and the read-only mark, which the folder object has to show again through
    // RemoteHandle and ReadOnly.
    return {77, true};
  }
  void CloseDirectory(uint32_t handle) override {
    calls.push_back("close " + std::to_string(handle));
    // The call is recorded before this throws, so the close still appears in the list. The
    // exception is a plain std::runtime_error, so a session that caught engine errors alone would
    // let it through.
    if (fail_close) throw std::runtime_error("connection lost");
  }
  uint64_t ServerVersion() const override { return 42500; }
  bool LoggedIn() const override { return logged_in; }
  std::unique_ptr<RemoteCursorLink> NewCursorLink() override { return nullptr; }
  std::vector<std::string> GetTableNames(TDataDirectory&) override { return {"remote_a", "remote_b"}; }
  bool TableExists(TDataDirectory&, std::string_view name) override { return name == "remote_a"; }
  void StartTransaction(TDataDirectory&, const std::vector<std::string>& t) override {
    calls.push_back("start " + std::to_string(t.size()));
  }
  void Commit(TDataDirectory&, bool end, bool) override { calls.push_back(end ? "commit end" : "commit"); }
  void Rollback(TDataDirectory&) override { calls.push_back("rollback"); }
  bool Backup(TDataDirectory&, std::string_view, std::string_view, uint8_t, const std::vector<std::string>&, bool,
              bool) override {
    calls.push_back("backup");
    return true;
  }
  bool GetBackupInfo(TDataDirectory&, std::string_view, std::string&, std::vector<std::string>&, double&) override {
    return false;
  }
  bool Restore(TDataDirectory&, std::string_view, const std::vector<std::string>&, bool, bool) override {
    calls.push_back("restore");
    return true;
  }
};

TEST(DataSession, RemoteSessionBranchesOnceToItsLink) {
  TDataSession session(GetEngine());
  auto owned = std::make_unique<RecordingLink>();
  // The session takes over the link, so this plain pointer is good only while the session holds
  // it.
  RecordingLink* link = owned.get();
  session.SetRemoteLink(std::move(owned));
  ASSERT_TRUE(session.IsRemote());

  session.AddPassword("x");
  session.RemovePassword("x");
  session.RemoveAllPasswords();
  EXPECT_EQ(session.PasswordCount(), 0u);
  session.SetLockRetryCount(3);  // not logged in: nothing sent
  link->logged_in = true;
  // The link now counts as logged in, so this setter sends the parameters. The single params entry
  // in the list shows that the setter before it sent none.
  session.SetLockWaitTime(7);

  TDataDirectory* folder = session.OpenDirectory("Stock", "");
  EXPECT_TRUE(folder->IsRemote());
  EXPECT_EQ(folder->RemoteHandle(), 77u);
  EXPECT_TRUE(folder->ReadOnly());
  EXPECT_EQ(folder->GetDisplayName(), "Stock");
  EXPECT_EQ(folder->GetTableNames(), (std::vector<std::string>{"remote_a", "remote_b"}));
  EXPECT_TRUE(folder->TableExists("remote_a"));
  EXPECT_FALSE(folder->TableExists("other"));
  EXPECT_TRUE(folder->Backup("b.kvb", "", false, false, {"remote_a"}, 0));

  // A failed close still frees the folder.
  link->fail_close = true;
  session.CloseDirectory(folder);
  EXPECT_EQ(session.DirectoryCount(), 0u);
  // The lists must match entry for entry, so a call sent twice or in another order fails the test.
  EXPECT_EQ(link->calls, (std::vector<std::string>{"add x", "remove x", "remove all", "params", "open Stock", "backup",
                                                   "close 77"}));
}

TEST(DataSession, EngineMakesRegisteredSessions) {
  TDataEngine* engine = GetEngine();
  // The engine may hold other sessions already, so the count is compared with its value beforehand
  // and not with a fixed number.
  size_t before = engine->SessionCount();
  TDataSession* session = TDataSession::Create(engine);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(engine->SessionCount(), before + 1);
  engine->RemoveSession(session);
  EXPECT_EQ(engine->SessionCount(), before);
}

}  // namespace
}  // namespace kvdb

// The configuration store: users and passwords, rights with their first-match
// rule, databases, procedures, events, settings and address lists.
#include "engine/server/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "engine/core/date_routines.h"
#include "engine/core/os_services.h"
#include "engine/core/password_hash.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using Names = std::vector<std::string>;

// Every test runs on its own new store in its own new folder, so no test depends on what another
// one added or wrote.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is new, so the file named here does not exist when LoadFromFile runs. The tests
    // that follow can therefore count on "Admin" as the one user and on empty lists of databases,
    // procedures and events.
    config.SetFileName(dir.File("server.scf"));
    config.LoadFromFile();  // no file: the defaults
  }
  // Declared before config, so it is destroyed after it: the folder that holds the configuration
  // file lasts as long as the store does.
  test::TempDir dir;
  TConfiguration config;
};

TEST_F(ConfigurationTest, DefaultsHoldOneAdministratorAndFiniteLimits) {
  Names users;
  config.GetUserNames(users);
  EXPECT_EQ(users, Names{"Admin"});
  EXPECT_TRUE(config.IsAdminUser("Admin"));
  ConfigUserInfo admin;
  // Asked for in lower case although the list gives "Admin": lookups ignore case, while the stored
  // spelling is what comes back.
  ASSERT_TRUE(config.GetUser("admin", admin));
  EXPECT_EQ(admin.max_connections, 100);
  EXPECT_EQ(admin.description, kDefaultAdminDescription);
  const ConfigSettings s = config.GetSettings();
  EXPECT_EQ(s.allow_list, Names{"*"});
  EXPECT_TRUE(s.block_list.empty());
  EXPECT_FALSE(s.logins_disabled);
  EXPECT_GT(s.max_connections, 0);
  EXPECT_LT(s.max_connections, 65535) << "a server-wide limit, not left open";
  EXPECT_EQ(s.connection_timeout, 300);
  EXPECT_EQ(s.reaper_interval, 30);
  EXPECT_EQ(s.dead_session_expiry, 43200);
  EXPECT_EQ(s.dead_sessions_kept, 64);
  // The unqualified call is the free function, not the method of the same name on config. The
  // default setting is the folder it reports.
  EXPECT_EQ(s.temp_directory, TempDirectory());
  // Falling back to the defaults does not count as a change, so a store that has only been loaded
  // has nothing to save.
  EXPECT_FALSE(config.IsModified());
  EXPECT_FALSE(FileExistsOnDisk(config.FileName())) << "nothing written before the first change";
}

TEST_F(ConfigurationTest, NamesIgnoreCasePasswordsDoNot) {
  ASSERT_TRUE(config.AddUser("Carol", "S3cret!", 5, false, "clerk"));
  // The near misses matter most here: "Quillo" is one letter short and "Quillopp" one letter long,
  // so neither a prefix nor an extension of the password is accepted. An unknown user is refused
  // even with a password that is right for someone else.
  struct Case {
    const char* user;
    const char* password;
    bool accepted;
  } cases[] = {
      {"Admin", "Quillop", true},  {"ADMIN", "Quillop", true},   {"admin", "quillop", false},
      {"Admin", "QUILLOP", false}, {"Admin", "Quillo", false},   {"Admin", "Quillopp", false},
      {"Admin", "", false},        {"Carol", "S3cret!", true},   {"cAROL", "S3cret!", true},
      {"Carol", "s3cret!", false}, {"Nobody", "S3cret!", false}, {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(config.CheckUserPassword(c.user, c.password), c.accepted) << c.user << " / " << c.password;
  EXPECT_FALSE(config.AddUser("CAROL", "x", 1, false, "")) << "a name is there once, ignoring case";
}

TEST_F(ConfigurationTest, PasswordsAreKeptAsHashesAndNeverHandedOut) {
  const std::string password = "correct horse battery staple";
  ASSERT_TRUE(config.AddUser("Dave", password, 3, false, "d"));
  ConfigUserInfo info;
  // Filled beforehand so that the check below can tell a field GetUser clears from one it merely
  // leaves alone.
  info.password = "left over";
  ASSERT_TRUE(config.GetUser("Dave", info));
  EXPECT_EQ(info.password, "");
  EXPECT_TRUE(config.CheckUserPassword("Dave", password));
  // Long passwords count in full: bcrypt alone would stop at 72 bytes.
  const std::string long_a(100, 'a');
  // The two passwords share their first 99 bytes and differ only in byte 100. A hash over the
  // first 72 bytes would be equal for both, and the wrong one would be accepted.
  std::string long_b = long_a;
  long_b.back() = 'b';
  ASSERT_TRUE(config.SetUserPassword("Dave", long_a));
  EXPECT_TRUE(config.CheckUserPassword("Dave", long_a));
  EXPECT_FALSE(config.CheckUserPassword("Dave", long_b));
  // A zero byte is a byte like any other.
  ASSERT_TRUE(config.SetUserPassword("Dave", std::string("ab\0cd", 5)));
  // The length 5 has to be given, since a string built from the literal alone would end at the
  // zero byte. The plain "ab" below is what such a cut would leave, and it must not match.
  EXPECT_TRUE(config.CheckUserPassword("Dave", std::string("ab\0cd", 5)));
  EXPECT_FALSE(config.CheckUserPassword("Dave", "ab"));
}

TEST_F(ConfigurationTest, ModifyUserWithoutPasswordKeepsIt) {
  ASSERT_TRUE(config.AddUser("Erin", "first", 3, false, "one"));
  // What an administration client does: read the user, change a field, write it back.
  ConfigUserInfo info;
  ASSERT_TRUE(config.GetUser("Erin", info));
  // GetUser handed out an empty password, and ModifyUser takes an empty one to mean "keep the
  // present one". Without that rule, this read and write back would wipe the password. It also
  // means that ModifyUser cannot be used to set an empty password.
  ASSERT_TRUE(config.ModifyUser("Erin", info.password, 7, true, "two"));
  EXPECT_TRUE(config.CheckUserPassword("Erin", "first"));
  ASSERT_TRUE(config.GetUser("Erin", info));
  EXPECT_EQ(info.max_connections, 7);
  EXPECT_TRUE(info.administrator);
  EXPECT_EQ(info.description, "two");
  // A password that is not empty replaces the old one completely: "first" stops working as soon as
  // "second" is set.
  ASSERT_TRUE(config.ModifyUser("Erin", "second", 7, false, "two"));
  EXPECT_FALSE(config.CheckUserPassword("Erin", "first"));
  EXPECT_TRUE(config.CheckUserPassword("Erin", "second"));
  EXPECT_FALSE(config.ModifyUser("Nobody", "x", 1, false, ""));
  EXPECT_FALSE(config.SetUserPassword("Nobody", "x"));
}

TEST_F(ConfigurationTest, DeletingAUserDeletesItsRights) {
  bool invalid = false;
  ASSERT_TRUE(config.AddDatabase("Sales", "", "", invalid));
  ASSERT_TRUE(config.AddProcedure("Close", ""));
  ASSERT_TRUE(config.AddUser("Frank", "pw", 3, false, ""));
  ASSERT_TRUE(config.AddDatabaseUser("Sales", "Frank", kAllRights));
  // Added last, yet it decides first: entries are kept sorted, and '*' comes before the letter
  // 'r', so "F*" stands ahead of "Frank".
  ASSERT_TRUE(config.AddDatabaseUser("Sales", "F*", kRightRead));
  ASSERT_TRUE(config.AddProcedureUser("Close", "frank", kProcedureExecuteRight));
  EXPECT_EQ(config.GetDatabaseRights("Frank", "Sales"), kRightRead) << "F* comes first";
  // The pattern also has to go for the later checks. It would match a new Frank as well and give
  // him read rights, which would hide whether his own entry was deleted.
  ASSERT_TRUE(config.DeleteDatabaseUser("Sales", "F*"));
  EXPECT_EQ(config.GetDatabaseRights("Frank", "Sales"), kAllRights);

  // The user and his entries are spelled "Frank", "frank" and "FRANK" in this test. The clean-up
  // has to ignore case, or the entry in "Close" would survive.
  ASSERT_TRUE(config.DeleteUser("FRANK"));
  ASSERT_TRUE(config.AddUser("Frank", "other", 3, false, ""));
  EXPECT_EQ(config.GetDatabaseRights("Frank", "Sales"), 0u) << "a new Frank starts without rights";
  EXPECT_FALSE(config.CanExecuteProcedure("Frank", "Close"));
  Names entries;
  ASSERT_TRUE(config.GetDatabaseUserNames("Sales", entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(config.DeleteUser("Frank2"));
}

TEST_F(ConfigurationTest, ConnectionsOfADeletedUserNeverCountForANewOneOfTheSameName) {
  ASSERT_TRUE(config.AddUser("Hal", "pw", 1, false, ""));
  // This connection stays open while its user is deleted, so its release arrives later, when the
  // name already belongs to someone else.
  ASSERT_TRUE(config.AddUserConnection("Hal"));
  ASSERT_TRUE(config.DeleteUser("Hal"));
  ASSERT_TRUE(config.AddUser("HAL", "pw2", 1, false, ""));
  EXPECT_EQ(config.GetUserConnectionCount("hal"), 0) << "a new user starts with none";
  ASSERT_TRUE(config.AddUserConnection("Hal"));
  EXPECT_FALSE(config.AddUserConnection("Hal"));
  // Two connections of the name end, one of each user: whichever ends first,
  // the new user never holds more than its one connection.
  config.RemoveUserConnection("Hal");
  // Two connections are open here, one of the old Hal and one of the new. The first release is set
  // against the old one, so the count stays at 1 and a further connection is still refused. The
  // second release brings it to 0.
  EXPECT_EQ(config.GetUserConnectionCount("Hal"), 1);
  EXPECT_FALSE(config.AddUserConnection("Hal"));
  config.RemoveUserConnection("Hal");
  EXPECT_EQ(config.GetUserConnectionCount("Hal"), 0);
  EXPECT_TRUE(config.AddUserConnection("Hal"));
  config.RemoveUserConnection("Hal");
  config.RemoveUserConnection("Hal");  // one too many changes nothing
  EXPECT_EQ(config.GetUserConnectionCount("Hal"), 0);
}

TEST_F(ConfigurationTest, DeletingAUserKeepsPatternsThatMatchOthers) {
  bool invalid = false;
  ASSERT_TRUE(config.AddDatabase("Sales", "", "", invalid));
  ASSERT_TRUE(config.AddUser("Gina", "pw", 3, false, ""));
  // The pattern matches Gina too, but it is not her own entry. Removing it with her would take the
  // read right from all other users.
  ASSERT_TRUE(config.AddDatabaseUser("Sales", "*", kRightRead));
  ASSERT_TRUE(config.DeleteUser("Gina"));
  Names entries;
  ASSERT_TRUE(config.GetDatabaseUserNames("Sales", entries));
  EXPECT_EQ(entries, Names{"*"});
}

TEST_F(ConfigurationTest, RightsComeFromTheFirstMatchingEntry) {
  bool invalid = false;
  ASSERT_TRUE(config.AddDatabase("Stock", "", "", invalid));
  ASSERT_TRUE(config.AddUser("hank", "pw", 3, false, ""));
  // The entries go in from the narrowest to the widest, the reverse of the order in which they end
  // up, so the result cannot come from the order of adding.
  ASSERT_TRUE(config.AddDatabaseUser("Stock", "hank", kRightRead | kRightUpdate));
  ASSERT_TRUE(config.AddDatabaseUser("Stock", "h*", kRightRead | kRightInsert));
  ASSERT_TRUE(config.AddDatabaseUser("Stock", "*", kRightRead));
  Names entries;
  ASSERT_TRUE(config.GetDatabaseUserNames("Stock", entries));
  // Sorting puts '*' before the letters, so "*" precedes "h*" and "h*" precedes "hank". The outer
  // parentheses keep the macro from splitting its arguments at the commas inside the braces.
  ASSERT_EQ(entries, (Names{"*", "h*", "hank"}));
  struct Case {
    const char* user;
    AccessRightSet rights;
  } cases[] = {
      {"hank", kRightRead},  // "*" is first in the list and alone decides
      {"Admin", kAllRights},
      {"someone", kRightRead},
  };
  for (const Case& c : cases) EXPECT_EQ(config.GetDatabaseRights(c.user, "Stock"), c.rights) << c.user;
  ASSERT_TRUE(config.DeleteDatabaseUser("Stock", "*"));
  // With "*" gone, "h*" is the first match. The result is read and insert without the update right
  // from the "hank" entry: rights of several matching entries are not added up.
  EXPECT_EQ(config.GetDatabaseRights("HANK", "Stock"), kRightRead | kRightInsert);
  // Neither "harry" nor "someone" was added as a user. Rights are worked out from the name alone,
  // so this call does not tell whether the user exists.
  EXPECT_EQ(config.GetDatabaseRights("harry", "Stock"), kRightRead | kRightInsert);
  EXPECT_EQ(config.GetDatabaseRights("ivan", "Stock"), 0u);
  EXPECT_EQ(config.GetDatabaseRights("hank", "NoSuchDb"), 0u);
  // An administrator gets all rights before the database matters, even for a name that is not
  // there. Callers must not take this result as proof that the database exists.
  EXPECT_EQ(config.GetDatabaseRights("Admin", "NoSuchDb"), kAllRights);
  EXPECT_FALSE(config.AddDatabaseUser("Stock", "HANK", 0)) << "entry names once, ignoring case";
  EXPECT_FALSE(config.AddDatabaseUser("NoSuchDb", "x", 0));
  AccessRightSet rights = 0;
  // Here "H*" is the name of an entry, compared without case, and not a pattern: it changes the
  // entry "h*" and leaves "hank" alone.
  ASSERT_TRUE(config.ModifyDatabaseUser("Stock", "H*", kRightDelete));
  ASSERT_TRUE(config.GetDatabaseUser("Stock", "h*", rights));
  EXPECT_EQ(rights, kRightDelete);
  EXPECT_FALSE(config.GetDatabaseUser("Stock", "nobody", rights));
}

TEST_F(ConfigurationTest, DatabaseNamesPathsAndFolders) {
  // Starts as true so that the check after the first call shows AddDatabase resetting the flag on
  // success.
  bool invalid = true;
  const std::string folder = dir.File("data/sales");
  ASSERT_TRUE(config.AddDatabase("Sales", "the sales", folder, invalid));
  EXPECT_FALSE(invalid);
  EXPECT_TRUE(DirectoryExistsOnDisk(folder)) << "made with its parents";
  ConfigDatabaseInfo info;
  ASSERT_TRUE(config.GetDatabase("SALES", info));
  // Folders are stored with backslashes whatever was passed in, so the expected text is converted
  // the same way. GetDatabasePath further down gives the forward slashes back.
  std::string stored = folder;
  for (char& c : stored)
    if (c == '/') c = '\\';
  EXPECT_EQ(info.directory, stored);
  EXPECT_EQ(info.description, "the sales");
  ASSERT_TRUE(config.AddDatabase("Empty", "", "", invalid));
  // A duplicate name fails with the flag false, while a folder that cannot be made fails with the
  // flag true. Callers need both results to tell the two causes apart.
  EXPECT_FALSE(config.AddDatabase("empty", "", "", invalid));
  EXPECT_FALSE(invalid);
  // A folder below a file cannot be made.
  ASSERT_TRUE(config.AddDatabase("Blocker", "", dir.path(), invalid));
  const std::string file = dir.File("plain");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  EXPECT_FALSE(config.AddDatabase("Bad", "", file + "/below", invalid));
  EXPECT_TRUE(invalid);
  EXPECT_FALSE(config.ModifyDatabase("Sales", "", file + "/below", invalid));
  EXPECT_TRUE(invalid);
  EXPECT_FALSE(config.ModifyDatabase("Nothing", "", "", invalid));
  EXPECT_FALSE(invalid);

  ASSERT_TRUE(config.AddUser("ivy", "pw", 3, false, ""));
  ASSERT_TRUE(config.AddDatabaseUser("Sales", "ivy", kRightRead));
  ASSERT_TRUE(config.AddDatabaseUser("Empty", "ivy", kRightInsert));
  Names names;
  config.GetDatabaseNames("ivy", true, names);
  // With true, only databases the user may read are listed. "Empty" has an entry for ivy, but with
  // the insert right alone, and "Blocker" has none.
  EXPECT_EQ(names, Names{"Sales"});
  names.clear();
  config.GetDatabaseNames("ivy", false, names);
  EXPECT_EQ(names, (Names{"Blocker", "Empty", "Sales"}));
  names.clear();
  config.GetDatabaseNames("Admin", true, names);
  EXPECT_EQ(names.size(), 3u);

  std::string path;
  ASSERT_TRUE(config.GetDatabasePath("ivy", "sales", 255, path));
  EXPECT_EQ(path, folder);
  // The third argument is the longest path the caller can take. A longer one is cut without an
  // error: the call still returns true with the first 5 characters, so a caller with a small limit
  // gets a path that is not usable.
  ASSERT_TRUE(config.GetDatabasePath("ivy", "sales", 5, path));
  EXPECT_EQ(path, folder.substr(0, 5));
  EXPECT_FALSE(config.GetDatabasePath("ivy", "Empty", 255, path)) << "no read right";
  EXPECT_TRUE(config.GetDatabasePath("Admin", "Empty", 255, path));
  EXPECT_FALSE(config.GetDatabasePath("Admin", "Nothing", 255, path));

  // A relative folder is stored as given and expanded when used.
  {
    // Relative folders are resolved against the current directory, so it must stay fixed from the
    // creation of the folder to the lookup of the path.
    test::ScopedCurrentDir here(dir.path());
    ASSERT_TRUE(config.AddDatabase("Rel", "", "rel/db", invalid));
    EXPECT_TRUE(DirectoryExistsOnDisk(dir.File("rel/db")));
    ASSERT_TRUE(config.GetDatabase("Rel", info));
    EXPECT_EQ(info.directory, "rel\\db");
    ASSERT_TRUE(config.GetDatabasePath("Admin", "Rel", 255, path));
    // Compared with CurrentDirectory() and not with dir.path(), as the two can be spelled
    // differently when the temporary path goes through a symbolic link.
    EXPECT_EQ(path, CurrentDirectory() + "/rel/db");
  }

  ASSERT_TRUE(config.DeleteDatabase("sales"));
  EXPECT_FALSE(config.DeleteDatabase("sales"));
  EXPECT_EQ(config.GetDatabaseRights("ivy", "Sales"), 0u);
}

TEST_F(ConfigurationTest, ProceduresAndTheirRights) {
  ASSERT_TRUE(config.AddProcedure("Close", "month end"));
  ASSERT_TRUE(config.AddProcedure("Audit", ""));
  EXPECT_FALSE(config.AddProcedure("CLOSE", ""));
  ASSERT_TRUE(config.AddUser("jo", "pw", 3, false, ""));
  ASSERT_TRUE(config.AddProcedureUser("Close", "j*", kProcedureExecuteRight));
  // An entry with no rights still counts as an entry. It matches "jo" and grants nothing, which is
  // why "Audit" is refused below.
  ASSERT_TRUE(config.AddProcedureUser("Audit", "jo", 0));
  EXPECT_TRUE(config.CanExecuteProcedure("jo", "close"));
  EXPECT_FALSE(config.CanExecuteProcedure("jo", "Audit"));
  EXPECT_TRUE(config.CanExecuteProcedure("Admin", "Audit"));
  // Unlike GetDatabaseRights, this check needs the procedure to exist, even for an administrator.
  EXPECT_FALSE(config.CanExecuteProcedure("Admin", "Nothing"));
  Names names;
  config.GetProcedureNames("jo", true, names);
  EXPECT_EQ(names, Names{"Close"});
  names.clear();
  config.GetProcedureNames("jo", false, names);
  EXPECT_EQ(names, (Names{"Audit", "Close"}));
  std::string description;
  ASSERT_TRUE(config.ModifyProcedure("close", "year end"));
  ASSERT_TRUE(config.GetProcedure("Close", description));
  EXPECT_EQ(description, "year end");
  uint32_t rights = 9;
  ASSERT_TRUE(config.ModifyProcedureUser("Audit", "JO", kProcedureExecuteRight));
  ASSERT_TRUE(config.GetProcedureUser("Audit", "jo", rights));
  EXPECT_EQ(rights, kProcedureExecuteRight);
  ASSERT_TRUE(config.DeleteProcedureUser("Audit", "jo"));
  EXPECT_FALSE(config.GetProcedureUser("Audit", "jo", rights));
  ASSERT_TRUE(config.DeleteProcedure("Audit"));
  EXPECT_FALSE(config.GetProcedure("Audit", description));
}

TEST_F(ConfigurationTest, UserConnectionsCountUpToTheirMaximum) {
  ASSERT_TRUE(config.AddUser("kim", "pw", 2, false, ""));
  // A maximum of 0 means no connections at all, not an unlimited number.
  ASSERT_TRUE(config.AddUser("never", "pw", 0, false, ""));
  // Read after both users are added, so any later difference could come only from the connection
  // calls.
  const std::string saved = test::ReadFile(config.FileName());
  EXPECT_TRUE(config.AddUserConnection("KIM"));
  EXPECT_TRUE(config.AddUserConnection("kim"));
  EXPECT_FALSE(config.AddUserConnection("kim"));
  EXPECT_EQ(config.GetUserConnectionCount("kim"), 2);
  config.RemoveUserConnection("kim");
  EXPECT_TRUE(config.AddUserConnection("kim"));
  // Two connections are open at this point and five are released. The count stops at 0; if it went
  // to -3, the user could later hold more than the maximum of 2.
  for (int i = 0; i < 5; ++i) config.RemoveUserConnection("kim");
  EXPECT_EQ(config.GetUserConnectionCount("kim"), 0);
  EXPECT_FALSE(config.AddUserConnection("never"));
  EXPECT_FALSE(config.AddUserConnection("nobody"));
  EXPECT_EQ(test::ReadFile(config.FileName()), saved) << "counters live in memory only";
}

TEST_F(ConfigurationTest, ConnectionCountsHoldUnderManyThreads) {
  ASSERT_TRUE(config.AddUser("load", "pw", 5, false, ""));
  std::atomic<int> held{0}, most{0}, refused{0};
  std::vector<std::thread> threads;
  // Eight threads compete for five places, so the limit can really be reached and adding has to
  // check and count in one step.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!config.AddUserConnection("LOAD")) {
          ++refused;
          continue;
        }
        // Counted only after the store has granted the connection, so held never runs ahead of the
        // store's own count.
        const int now = ++held;
        // Raises most to now if now is larger. When the exchange fails, seen is reloaded with the
        // current value, and the loop ends once another thread has stored something at least as
        // high.
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Must come before the release. The other way round, another thread could take the freed
        // place before this one is subtracted, and held could show 6 with the limit intact.
        --held;
        config.RemoveUserConnection("load");
      }
    });
  // All threads must be finished before the totals are read, as a connection still held would show
  // up in the final count.
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 5);
  EXPECT_EQ(config.GetUserConnectionCount("load"), 0);
}

TEST_F(ConfigurationTest, TheTemporaryFolderIsMadeOrDefaulted) {
  ConfigSettings s = config.GetSettings();
  s.temp_directory = dir.File("a/b/tmp");
  config.SetSettings(s);
  // Makes the whole chain "a", "b" and "tmp", none of which exists yet.
  config.CheckTempDirectory();
  EXPECT_TRUE(DirectoryExistsOnDisk(dir.File("a/b/tmp")));
  // An empty setting stands for the default folder, which the store then reports in its place.
  s.temp_directory = "";
  config.SetSettings(s);
  config.CheckTempDirectory();
  EXPECT_EQ(config.TempDirectory(), TempDirectory());
}

TEST_F(ConfigurationTest, AddressLists) {
  struct Case {
    Names allow, block;
    const char* address;
    bool allowed;
  } cases[] = {
      {{"*"}, {}, "10.0.0.1", true},
      {{"*"}, {}, "", true},
      {{}, {}, "127.0.0.1", false},
      {{"127.0.0.*"}, {}, "127.0.0.9", true},
      {{"127.0.0.*"}, {}, "127.0.1.9", false},
      {{"192.168.*", "10.*"}, {"10.0.0.13"}, "10.0.0.13", false},
      {{"192.168.*", "10.*"}, {"10.0.0.13"}, "10.0.0.14", true},
      {{"*"}, {"*"}, "10.0.0.1", false},
      {{""}, {}, "", true},
      {{""}, {}, "1.2.3.4", false},
  };
  for (const Case& c : cases) {
    // Starts from the current settings so that only the two lists differ from one case to the
    // next.
    ConfigSettings s = config.GetSettings();
    s.allow_list = c.allow;
    s.block_list = c.block;
    config.SetSettings(s);
    EXPECT_EQ(config.IsAddressAllowed(c.address), c.allowed) << c.address;
  }
}

TEST_F(ConfigurationTest, SettingsReplaceAllAndCutTexts) {
  ConfigSettings s;
  s.logins_disabled = true;
  s.max_connections = 12;
  s.connection_timeout = 1;
  // Zero is a value of its own here: it comes back as 0 and is not replaced by the default of 30.
  s.reaper_interval = 0;
  s.dead_session_expiry = 0;
  s.dead_sessions_kept = 2;
  s.temp_directory = std::string(300, 't');
  // The limit of 255 characters applies to each entry of the list by itself, not to the list as a
  // whole.
  s.allow_list = {"a", "a", std::string(300, 'x')};
  config.SetSettings(s);
  const ConfigSettings got = config.GetSettings();
  EXPECT_TRUE(got.logins_disabled);
  EXPECT_TRUE(config.LoginsDisabled());
  EXPECT_EQ(got.max_connections, 12);
  EXPECT_EQ(config.MaxConnections(), 12);
  EXPECT_EQ(config.ConnectionTimeout(), 1);
  EXPECT_EQ(config.ReaperInterval(), 0);
  EXPECT_EQ(config.DeadSessionExpiry(), 0);
  EXPECT_EQ(config.DeadSessionsKept(), 2);
  EXPECT_EQ(got.temp_directory, std::string(255, 't'));
  EXPECT_EQ(got.allow_list, (Names{"a", "a", std::string(255, 'x')})) << "duplicates kept, in order";
  EXPECT_TRUE(config.IsModified());
}

TEST_F(ConfigurationTest, EventsKeepTheirScheduleAndRunState) {
  ConfigEventInfo e;
  e.description = "nightly";
  e.run_kind = uint8_t(EventRunKind::kDaily);
  e.start_date = EncodeDate(2026, 1, 1);
  e.end_date = EncodeDate(2026, 12, 31);
  // Times are fractions of a day, so 23.0 / 24 is 23:00. Added to a date, which counts whole days,
  // they give a point in time.
  e.start_time = 23.0 / 24;
  e.end_time = 23.99 / 24;
  e.interval = 1;
  e.day_flags = {1, 0, 0, 0, 0, 0, 1};
  e.month_flags.fill(1);
  e.last_run = 123;  // ignored when adding
  e.running = true;
  ASSERT_TRUE(config.AddEvent("Backup", e));
  EXPECT_FALSE(config.AddEvent("BACKUP", e));
  ConfigEventInfo got;
  ASSERT_TRUE(config.GetEvent("backup", got));
  EXPECT_EQ(got.description, "nightly");
  EXPECT_EQ(got.day_flags, e.day_flags);
  // The run state belongs to the store: a new event starts as never run and not running, whatever
  // the caller passed in.
  EXPECT_EQ(got.last_run, 0);
  EXPECT_FALSE(got.running);

  // The scheduled time of a run: the start time on today's date, or
  // yesterday's when the run starts earlier in the day than the start time.
  struct Case {
    uint8_t kind;
    // For example, a daily run at 00:10 on 2 June is earlier in the day than 23:00, so it belongs
    // to 23:00 on 1 June. The monthly case does the same across the end of a year. The hourly kind
    // ignores the start time and keeps the moment of the run.
    double now;
    double scheduled;
  } cases[] = {
      {uint8_t(EventRunKind::kDaily), EncodeDate(2026, 6, 1) + 23.5 / 24, EncodeDate(2026, 6, 1) + 23.0 / 24},
      {uint8_t(EventRunKind::kDaily), EncodeDate(2026, 6, 2) + (10.0 / 60) / 24, EncodeDate(2026, 6, 1) + 23.0 / 24},
      {uint8_t(EventRunKind::kMonthly), EncodeDate(2027, 1, 1) + 1.0 / 24, EncodeDate(2026, 12, 31) + 23.0 / 24},
      {uint8_t(EventRunKind::kHourly), EncodeDate(2026, 6, 2) + 0.25, EncodeDate(2026, 6, 2) + 0.25},
  };
  for (const Case& c : cases) {
    ConfigEventInfo changed = e;
    changed.run_kind = c.kind;
    ASSERT_TRUE(config.ModifyEvent("Backup", changed));
    ASSERT_TRUE(config.SetEventRunning("Backup", true, c.now));
    // The times are sums of rounded fractions, so they are compared with a tolerance. 1e-9 of a
    // day is less than a tenth of a millisecond.
    EXPECT_NEAR(config.GetEventScheduledTime("Backup"), c.scheduled, 1e-9) << int(c.kind);
    ASSERT_TRUE(config.SetEventCompleted("Backup"));
    ASSERT_TRUE(config.SetEventRunning("Backup", false, c.now));
    ASSERT_TRUE(config.GetEvent("Backup", got));
    // The last run is recorded as the scheduled time, not the time the run really began: the run
    // at 00:10 on 2 June leaves 23:00 on 1 June.
    EXPECT_NEAR(got.last_run, c.scheduled, 1e-9);
    EXPECT_FALSE(got.running);
  }
  // Modifying keeps the last run.
  ASSERT_TRUE(config.ModifyEvent("Backup", e));
  ASSERT_TRUE(config.GetEvent("Backup", got));
  EXPECT_NE(got.last_run, 0);
  ASSERT_TRUE(config.DeleteEvent("Backup"));
  EXPECT_FALSE(config.SetEventRunning("Backup", false, 0));
  EXPECT_FALSE(config.SetEventCompleted("Backup"));
  EXPECT_FALSE(config.ModifyEvent("Backup", e));
}

TEST_F(ConfigurationTest, ListsAreInCaseInsensitiveOrder) {
  // Added out of order and in mixed case. Plain byte order would put "Gamma" before "beta", since
  // capitals come before small letters.
  for (const char* name : {"zeta", "Alpha", "beta", "Gamma"}) ASSERT_TRUE(config.AddUser(name, "p", 1, false, ""));
  Names names;
  config.GetUserNames(names);
  EXPECT_EQ(names, (Names{"Admin", "Alpha", "beta", "Gamma", "zeta"}));
}

TEST_F(ConfigurationTest, LongTextsAreCut) {
  const std::string long_name(300, 'n');
  ASSERT_TRUE(config.AddProcedure(long_name, std::string(400, 'd')));
  Names names;
  config.GetProcedureNames("Admin", false, names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 255u);
  std::string description;
  // The cut name is the name the procedure is kept under, so it is the one to look it up by.
  ASSERT_TRUE(config.GetProcedure(names[0], description));
  EXPECT_EQ(description.size(), 255u);
}

}  // namespace
}  // namespace kvdb

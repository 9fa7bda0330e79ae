// The configuration file: what is written reads back, older layouts read,
// an unreadable file stops the start and is never written over, and a save
// that fails leaves the file and its previous copy as they were.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "engine/core/blowfish.h"
#include "engine/core/coding.h"
#include "engine/core/compression.h"
#include "engine/core/date_routines.h"
#include "engine/core/md5.h"
#include "engine/core/os_services.h"
#include "engine/core/password_hash.h"
#include "engine/server/configuration.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

// Writes a body item by item, as a file of any version lays it out.
class Body {
 public:
  // Each writer returns the object itself, so a record is written as one chain in the order its
  // items lie in the file.
  Body& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // The numbers are copied as they lie in memory, so a body takes the byte order and the double
  // format of the machine that runs the test.
  Body& U16(uint16_t v) { return Raw(&v, 2); }
  Body& I32(int32_t v) { return Raw(&v, 4); }
  Body& F64(double v) { return Raw(&v, 8); }
  // A text is a four-byte length and then its bytes, with no terminator: "Lee" takes 7 bytes and
  // an empty text takes 4.
  Body& Text(const std::string& s) {
    I32(int32_t(s.size()));
    return Raw(s.data(), s.size());
  }
  // The count is passed explicitly because the literals given here hold zero bytes, at which a C
  // string would end.
  Body& Raw(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
    return *this;
  }
  Bytes b;
};

// Builds a whole file: the body is compressed, the result is encrypted under the MD5 digest of the
// password, and the version goes in front in clear as 8 bytes. Unseal undoes these steps in
// reverse order, so a change to one needs the same change to the other. The default password must
// stay the one a TConfiguration uses when none was set, since most tests read these files through
// Open() without a password.
Bytes Seal(int64_t version, const Bytes& body, const std::string& password = "twinkmarble") {
  Bytes sealed = ZCompressBuffer(body.data(), body.size(), 9);
  const MD5Digest key = MD5String(password);
  CipherContext::Create(key.data(), key.size())->EncryptBuffer(sealed.data(), sealed.size());
  Bytes file(8);
  PutI64(file.data(), version);
  file.insert(file.end(), sealed.begin(), sealed.end());
  return file;
}

// Skips the 8 version bytes, so the text given must be at least that long, then decrypts before it
// decompresses. Tests use it to look at the stored items themselves, which the configuration's
// getters would not show.
Bytes Unseal(const std::string& file, const std::string& password = "twinkmarble") {
  Bytes sealed(file.begin() + 8, file.end());
  const MD5Digest key = MD5String(password);
  CipherContext::Create(key.data(), key.size())->DecryptBuffer(sealed.data(), sealed.size());
  return ZDecompressBuffer(sealed.data(), sealed.size());
}

// Built from the iterators, so zero bytes are kept and the result compares byte for byte with what
// ReadFile returns.
std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One user "Lee" (plain password "PlainPw"), one database, one procedure
// (when the version has them) and one event, laid out for `version`.
Bytes BodyFor(int64_t version) {
  // The items carry no tags, so a reader finds them by position alone and one item too many or too
  // few shifts all that follow. The version decides which optional items are there: 40800 has
  // procedures but no user maximum and no descriptions, while 42250 has the database's description
  // but not yet the procedure's.
  Body body;
  body.I32(1).Text("*").I32(1).Text("10.9.9.9");
  // The first number, 40, is the connection limit that EveryLayoutSinceFourReads expects back.
  body.U8(0).U16(40).U16(120).U16(15).U16(600).U16(8).Text("");
  // Of the texts after the name, "Lee the clerk" is not what comes back as the description; the
  // last one, "clerk", is.
  body.I32(1).Text("Lee").Text("Lee the clerk").Text("PlainPw").Text("clerk").U8(0);
  // Without this item the reader falls back to a maximum of 100, which is why 7 is used here: the
  // two cases can be told apart.
  if (version >= 40900) body.U16(7);
  body.I32(1).Text("Db");
  if (version >= 42200) body.Text("db description");
  // The right is granted to "lee" although the user is called "Lee", so finding the value 3 again
  // also shows that the names match without regard to letter case.
  body.Text("").I32(1).Text("lee").Raw("\x03\0\0\0", 4);
  // The bound is exclusive: 40400 has no procedure section at all, not even a count of zero, and
  // 40401 is the first version tested with one.
  if (version > 40400) {
    body.I32(1).Text("Proc");
    if (version >= 42300) body.Text("proc description");
    body.I32(1).Text("lee").Raw("\x01\0\0\0", 4);
  }
  body.I32(1).Text("Ev").Text("event").U8(2).F64(EncodeDate(2026, 1, 1)).F64(EncodeDate(2026, 12, 31));
  // The four interval bytes hold 3 in the low half and 0x0101 in the high half. The high half
  // repeats the first two of the seven day flags that follow, and a reader must drop it to get 3.
  body.F64(0.25).F64(0.5).Raw("\x03\0\x01\x01", 4).Raw("\x01\x01\0\0\0\0\0", 7).U8(1).U8(1);
  body.Raw("\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01", 12).F64(EncodeDate(2026, 3, 3) + 0.25);
  return body.b;
}

// Sorted because readdir promises no order, and the tests compare with a fixed list. A folder that
// cannot be opened gives an empty list.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a folder of its own and the names of the file and its previous copy in it. A
// test usually writes or changes the file through one configuration and reads it through another,
// so what the second one returns must have come from the disk.
class ConfigurationFileTest : public ::testing::Test {
 protected:
  // A configuration on `file` (in the test's folder) that logs into `log`.
  std::unique_ptr<TConfiguration> Open(const std::string& password = "") {
    // The file is not read here; the test calls LoadFromFile itself, since many tests check what
    // that call throws or logs.
    auto c = std::make_unique<TConfiguration>();
    // The sink holds a pointer to the fixture, so a configuration must not outlive the test. The
    // severity is written as a number, so an entry of severity 2 starts with "2 ".
    c->SetLogSink(
        [this](uint8_t severity, const std::string& text) { log.push_back(std::to_string(severity) + " " + text); });
    // An empty password means that none is set and the configuration keeps its default key.
    if (!password.empty()) c->SetPassword(password);
    c->SetFileName(file);
    return c;
  }
  void WriteBytes(const Bytes& b) { test::WriteFile(file, AsText(b)); }

  // Declared before the two names because members are initialised in this order and both names are
  // made from the folder.
  test::TempDir dir;
  std::string file = dir.File("server.scf");
  std::string previous = dir.File("server.scb");
  // Shared by all configurations a test opens, so a test that counts entries clears it first.
  std::vector<std::string> log;
};

TEST(ConfigurationFileName, IsCompletedWithItsExtension) {
  struct Case {
    const char* given;
    const char* name;
  } cases[] = {
      {"", "kvdbsrvr.scf"},     {"   ", "kvdbsrvr.scf"},      {" main ", "main.scf"},     {"main.scf", "main.scf"},
      {"main.SCF", "main.SCF"}, {"main.txt", "main.txt.scf"}, {"dir/x.scf", "dir/x.scf"}, {"scf", "scf.scf"},
  };
  // Blank names get the default, outer spaces go, and the extension is recognised in any letter
  // case but kept as typed. Another extension is not replaced, so "main.txt" becomes
  // "main.txt.scf", and "scf" without a dot counts as a name.
  for (const Case& c : cases) EXPECT_EQ(TConfiguration::CompleteFileName(c.given), c.name) << c.given;
  TConfiguration config;
  config.SetFileName("/srv/main.SCF");
  EXPECT_EQ(config.PreviousCopyName(), "/srv/main.scb");
}

TEST_F(ConfigurationFileTest, NoFileMeansDefaultsAndTheFirstChangeWritesThemAll) {
  auto c = Open();
  c->LoadFromFile();
  // Loading must not create the file; the first change does that.
  EXPECT_FALSE(FileExistsOnDisk(file));
  ASSERT_TRUE(c->AddUser("Mia", "pw", 2, false, "new"));
  EXPECT_TRUE(FileExistsOnDisk(file));
  EXPECT_FALSE(FileExistsOnDisk(previous)) << "there was no file to keep";
  auto again = Open();
  again->LoadFromFile();
  Names users;
  again->GetUserNames(users);
  // The default administrator was not added by the test, so its presence shows that the first save
  // writes the defaults along with the change.
  EXPECT_EQ(users, (Names{"Admin", "Mia"}));
  EXPECT_TRUE(again->CheckUserPassword("admin", "Quillop"));
  EXPECT_EQ(again->GetSettings().allow_list, Names{"*"});
  // The administrator's plain default password was hashed during that save; had it been stored as
  // plain text, reading it would mark the configuration as modified.
  EXPECT_FALSE(again->IsModified());
}

TEST_F(ConfigurationFileTest, EverythingReadsBack) {
  auto c = Open("a password of our own");
  c->LoadFromFile();
  ConfigSettings s = c->GetSettings();
  s.logins_disabled = true;
  s.max_connections = 33;
  s.connection_timeout = 44;
  s.reaper_interval = 5;
  s.dead_session_expiry = 66;
  s.dead_sessions_kept = 7;
  s.temp_directory = dir.File("tmp");
  s.allow_list = {"127.*", "10.*"};
  s.block_list = {"10.0.0.1"};
  c->SetSettings(s);
  bool invalid = false;
  ASSERT_TRUE(c->AddUser("Nia", "n-pass", 4, true, "boss"));
  ASSERT_TRUE(c->AddDatabase("Shop", "the shop", dir.File("shop"), invalid));
  ASSERT_TRUE(c->AddDatabaseUser("Shop", "n*", kRightRead | kRightBackup));
  ASSERT_TRUE(c->AddProcedure("Recount", "counts"));
  ASSERT_TRUE(c->AddProcedureUser("Recount", "nia", kProcedureExecuteRight));
  ConfigEventInfo e;
  e.description = "weekly";
  e.run_kind = uint8_t(EventRunKind::kWeekly);
  e.start_date = EncodeDate(2026, 2, 3);
  e.end_date = EncodeDate(2027, 4, 5);
  e.start_time = 0.125;
  e.end_time = 0.75;
  e.interval = 3;
  e.day_flags = {1, 0, 1, 0, 1, 0, 1};
  e.day_of_month = 36;
  e.weekday = 6;
  e.month_flags = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1};
  ASSERT_TRUE(c->AddEvent("Tidy", e));
  ASSERT_TRUE(c->SetEventRunning("Tidy", true, EncodeDate(2026, 5, 5) + 0.5));
  // Completing the event clears the running flag and leaves the last run behind, both of which are
  // checked after reading back.
  ASSERT_TRUE(c->SetEventCompleted("Tidy"));
  c.reset();

  auto r = Open("a password of our own");
  r->LoadFromFile();
  const ConfigSettings got = r->GetSettings();
  EXPECT_TRUE(got.logins_disabled);
  EXPECT_EQ(got.max_connections, 33);
  EXPECT_EQ(got.connection_timeout, 44);
  EXPECT_EQ(got.reaper_interval, 5);
  EXPECT_EQ(got.dead_session_expiry, 66);
  EXPECT_EQ(got.dead_sessions_kept, 7);
  EXPECT_EQ(got.temp_directory, s.temp_directory);
  EXPECT_EQ(got.allow_list, s.allow_list);
  EXPECT_EQ(got.block_list, s.block_list);
  ConfigUserInfo user;
  ASSERT_TRUE(r->GetUser("nia", user));
  EXPECT_EQ(user.max_connections, 4);
  EXPECT_TRUE(user.administrator);
  EXPECT_EQ(user.description, "boss");
  EXPECT_TRUE(r->CheckUserPassword("Nia", "n-pass"));
  // User names match in any letter case, as "nia" for "Nia" shows above, but passwords do not.
  EXPECT_FALSE(r->CheckUserPassword("Nia", "N-PASS"));
  ConfigDatabaseInfo db;
  ASSERT_TRUE(r->GetDatabase("shop", db));
  EXPECT_EQ(db.description, "the shop");
  AccessRightSet rights = 0;
  ASSERT_TRUE(r->GetDatabaseUser("Shop", "N*", rights));
  EXPECT_EQ(rights, kRightRead | kRightBackup);
  std::string description;
  ASSERT_TRUE(r->GetProcedure("recount", description));
  EXPECT_EQ(description, "counts");
  EXPECT_TRUE(r->CanExecuteProcedure("nia", "Recount"));
  ConfigEventInfo ev;
  ASSERT_TRUE(r->GetEvent("tidy", ev));
  EXPECT_EQ(ev.description, "weekly");
  EXPECT_EQ(ev.run_kind, e.run_kind);
  // Dates and times are compared exactly, without a tolerance, because a double must come back
  // with the very bits that were stored.
  EXPECT_EQ(ev.start_date, e.start_date);
  EXPECT_EQ(ev.end_date, e.end_date);
  EXPECT_EQ(ev.start_time, e.start_time);
  EXPECT_EQ(ev.end_time, e.end_time);
  EXPECT_EQ(ev.interval, 3);
  EXPECT_EQ(ev.day_flags, e.day_flags);
  EXPECT_EQ(ev.day_of_month, 36);
  EXPECT_EQ(ev.weekday, 6);
  EXPECT_EQ(ev.month_flags, e.month_flags);
  // The last run is the day passed to SetEventRunning with the event's own start time, not the
  // moment passed: 5 May at 0.5 (noon) is kept as 5 May at 0.125 (03:00).
  EXPECT_EQ(ev.last_run, EncodeDate(2026, 5, 5) + 0.125);
  EXPECT_FALSE(ev.running);
}

TEST_F(ConfigurationFileTest, EveryLayoutSinceFourReads) {
  struct Case {
    int64_t version;
    bool procedures;
    uint16_t user_max;
    const char* db_description;
    const char* proc_description;
  } cases[] = {
      {40000, false, 100, "", ""},
      {40400, false, 100, "", ""},
      {40401, true, 100, "", ""},
      {40800, true, 100, "", ""},
      {40900, true, 7, "", ""},
      {42250, true, 7, "db description", ""},
      {42500, true, 7, "db description", "proc description"},
      {50000, true, 7, "db description", "proc description"},
  };
  // The versions lie on both sides of the points where BodyFor adds an item, for example 40400 and
  // 40401 for procedures. 50000 is read like the newest layout.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Bytes body = BodyFor(c.version);
    body.insert(body.end(), {1, 2, 3});  // bytes after the last event are ignored
    WriteBytes(Seal(c.version, body));
    auto config = Open();
    ASSERT_NO_THROW(config->LoadFromFile());
    ConfigUserInfo user;
    ASSERT_TRUE(config->GetUser("LEE", user));
    EXPECT_EQ(user.max_connections, c.user_max);
    EXPECT_EQ(user.description, "clerk");
    // A plain password must work straight after loading, before any save has hashed it.
    EXPECT_TRUE(config->CheckUserPassword("Lee", "PlainPw")) << "an older file's plain password";
    EXPECT_FALSE(config->CheckUserPassword("Lee", "plainpw"));
    ConfigDatabaseInfo db;
    ASSERT_TRUE(config->GetDatabase("Db", db));
    EXPECT_EQ(db.description, c.db_description);
    EXPECT_EQ(config->GetDatabaseRights("Lee", "Db"), 3u);
    Names procedures;
    config->GetProcedureNames("Admin", false, procedures);
    EXPECT_EQ(procedures.size(), c.procedures ? 1u : 0u);
    std::string description;
    if (c.procedures) {
      ASSERT_TRUE(config->GetProcedure("Proc", description));
      EXPECT_EQ(description, c.proc_description);
    }
    ConfigEventInfo ev;
    ASSERT_TRUE(config->GetEvent("Ev", ev));
    // The stored item is 0x01010003, so reading all four bytes as the interval would give
    // 16842755.
    EXPECT_EQ(ev.interval, 3) << "the high half is not part of the interval";
    EXPECT_EQ(ev.last_run, EncodeDate(2026, 3, 3) + 0.25);
    EXPECT_EQ(config->GetSettings().max_connections, 40);
    EXPECT_EQ(config->GetSettings().block_list, Names{"10.9.9.9"});
    EXPECT_TRUE(config->IsModified()) << "the plain password is to be hashed";
  }
}

TEST_F(ConfigurationFileTest, PlainPasswordsAreHashedAtTheNextSave) {
  WriteBytes(Seal(42500, BodyFor(42500)));
  {
    auto c = Open();
    c->LoadFromFile();
    ASSERT_TRUE(c->SaveToFile());
  }
  const std::string body = AsText(Unseal(test::ReadFile(file)));
  // The search runs on the decrypted and decompressed body; in the file itself the text could not
  // be found either way.
  EXPECT_EQ(body.find("PlainPw"), std::string::npos);
  EXPECT_NE(body.find("$2b$"), std::string::npos);
  // Sealing the same body again gives the same bytes, so the expected copy can be rebuilt here
  // instead of being read before the save.
  EXPECT_EQ(test::ReadFile(previous), AsText(Seal(42500, BodyFor(42500))))
      << "the plain file is kept as the previous copy";
  auto again = Open();
  again->LoadFromFile();
  EXPECT_TRUE(again->CheckUserPassword("Lee", "PlainPw"));
  EXPECT_FALSE(again->IsModified());
}

TEST_F(ConfigurationFileTest, PasswordsGetTheStandardCostUnlessATestLowersIt) {
  struct Case {
    unsigned cost;  // 0: not set
    const char* prefix;
  } cases[] = {{0, "$2b$10$"}, {kLowestPasswordHashCost, "$2b$04$"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    ::unlink(file.c_str());
    {
      auto config = Open();
      // Must come before the first save, because the cost is fixed in each hash when it is made.
      if (c.cost != 0) config->SetPasswordHashCost(c.cost);
      config->LoadFromFile();
      // Both the default administrator's plain text, hashed at the first
      // save, and a new user's password.
      ASSERT_TRUE(config->AddUser("Kim", "kim-pw", 5, false, ""));
    }
    const std::string body = AsText(Unseal(test::ReadFile(file)));
    size_t hashes = 0;
    for (size_t at = body.find("$2b$"); at != std::string::npos; at = body.find("$2b$", at + 1)) {
      // Seven characters cover the "$2b$" mark, the two digits of the cost and the closing "$".
      EXPECT_EQ(body.substr(at, 7), c.prefix);
      ++hashes;
    }
    // One hash for the default administrator and one for Kim; fewer would mean that a password was
    // stored in another form.
    EXPECT_EQ(hashes, 2u);
    auto again = Open();
    again->LoadFromFile();
    // This configuration has no lowered cost set, yet the check works because a bcrypt hash
    // carries the cost it was made with.
    EXPECT_TRUE(again->CheckUserPassword("Kim", "kim-pw"));
    EXPECT_TRUE(again->CheckUserPassword("Admin", kDefaultAdminPassword));
    EXPECT_FALSE(again->CheckUserPassword("Kim", "kim-PW"));
  }
}

TEST_F(ConfigurationFileTest, AnUnreadableFileStopsTheStartAndIsNeverWrittenOver) {
  auto good = Open();
  good->LoadFromFile();
  ASSERT_TRUE(good->AddUser("Olga", "pw", 1, false, ""));
  const std::string valid = test::ReadFile(file);
  good.reset();

  // The fixed seed makes the garbage the same on every run.
  std::mt19937 random(20261213);
  // The version bytes are kept from a valid file, so the load gets past the version and has to
  // fail on the content.
  std::string garbage = valid.substr(0, 8);
  for (int i = 0; i < 400; ++i) garbage += char(random());
  // Makes a file that decrypts and decompresses properly and holds valid settings, with `tail` in
  // the place where the users begin. These cases therefore test the checks on the items and not
  // those on the sealing. In the 300-byte case all the bytes are there, so the length itself must
  // be refused; in the last case the user count is 0 and the database count is missing.
  auto crafted = [](std::function<void(Body&)> tail) {
    Body b;
    b.I32(1).Text("*").I32(0).U8(0).U16(1).U16(1).U16(1).U16(1).U16(1).Text("");
    tail(b);
    return AsText(Seal(42500, b.b));
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* password;
  } cases[] = {
      {"wrong configuration password", valid, "not the password"},
      {"truncated", valid.substr(0, valid.size() / 2), nullptr},
      {"one byte short", valid.substr(0, valid.size() - 1), nullptr},
      {"garbage", garbage, nullptr},
      {"exactly 8 bytes", valid.substr(0, 8), nullptr},
      {"3 bytes", valid.substr(0, 3), nullptr},
      {"empty", "", nullptr},
      {"layout older than 4.00", std::string("\x30\x75\0\0\0\0\0\0", 8) + "whatever", nullptr},
      {"text of 300 bytes", crafted([](Body& b) { b.I32(1).I32(300).Raw(std::string(300, 'u').data(), 300); }),
       nullptr},
      {"negative count", crafted([](Body& b) { b.I32(-1); }), nullptr},
      {"count beyond the body", crafted([](Body& b) { b.I32(1000000); }), nullptr},
      {"body ends after the users", crafted([](Body& b) { b.I32(0); }), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(file, c.bytes);
    ::unlink(previous.c_str());
    log.clear();
    auto config = Open(c.password ? c.password : "");
    // Caught by hand so that the file name and reason can be examined. An exception of another
    // type is not caught here and fails the test.
    try {
      config->LoadFromFile();
      ADD_FAILURE() << "read";
    } catch (const EConfigurationError& e) {
      EXPECT_EQ(e.file_name(), file);
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
      EXPECT_FALSE(e.reason().empty());
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].substr(0, 2), "2 ");
    EXPECT_NE(log[0].find(file), std::string::npos);
    // Even a caller that went on cannot overwrite it.
    EXPECT_TRUE(config->AddUser("Pat", "pw", 1, false, ""));
    // The failed load bars every later save, so the user added above exists in memory only.
    EXPECT_FALSE(config->SaveToFile());
    EXPECT_FALSE(config->LastSaveError().empty());
    // Destroyed before the files are compared, so that anything written on destruction would be
    // noticed too.
    config.reset();
    EXPECT_EQ(test::ReadFile(file), c.bytes);
    EXPECT_FALSE(FileExistsOnDisk(previous));
  }
}

TEST_F(ConfigurationFileTest, ThePreviousCopyIsTheFormerFileByteForByte) {
  auto c = Open();
  c->LoadFromFile();
  ASSERT_TRUE(c->AddUser("Quinn", "pw", 1, false, ""));
  const std::string first = test::ReadFile(file);
  ASSERT_TRUE(c->AddProcedure("Proc", ""));
  // Each save turns the former file into the previous copy: adding the procedure keeps `first`,
  // and deleting it keeps `second`.
  EXPECT_EQ(test::ReadFile(previous), first);
  const std::string second = test::ReadFile(file);
  ASSERT_TRUE(c->DeleteProcedure("Proc"));
  EXPECT_EQ(test::ReadFile(previous), second);
  // An exact list, so a temporary file left over from saving would show.
  EXPECT_EQ(FilesIn(dir.path()), (Names{"server.scb", "server.scf"}));
}

TEST_F(ConfigurationFileTest, AFailedSaveLeavesTheFilesAndIsRetried) {
  struct Case {
    const char* what;
    int fail_write_number;  // 1: the new file, 2: the previous copy; 0 none
    int sync_error;
    int rename_error;
    const char* message;
  } cases[] = {
      {"disk full writing", 1, 0, 0, "No space left on device"},
      {"disk full keeping the copy", 2, 0, 0, "No space left on device"},
      {"flush fails", 0, EIO, 0, "Input/output error"},
      {"rename fails", 0, 0, EACCES, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(file.c_str());
    ::unlink(previous.c_str());
    auto config = Open();
    config->LoadFromFile();
    // Two changes are needed to have both files: the first save creates the file, and the second
    // makes the previous copy out of it.
    ASSERT_TRUE(config->AddUser("Ray", "pw", 1, false, ""));
    ASSERT_TRUE(config->AddUser("Sam", "pw", 1, false, ""));
    const std::string file_before = test::ReadFile(file);
    const std::string copy_before = test::ReadFile(previous);
    int writes = 0;
    ConfigFileOps ops;
    // The counter relies on one call for each file: call 1 writes the new file and call 2 the
    // previous copy. If saving wrote a file in several pieces, the numbers in the table would hit
    // another step.
    ops.write_all = [&](int fd, const uint8_t* data, size_t count) -> int {
      if (++writes == c.fail_write_number) return ENOSPC;
      return ::write(fd, data, count) == ssize_t(count) ? 0 : errno;
    };
    // The operations return 0 for success or an errno value. No real flush is done here, as the
    // test checks only how the result is handled.
    ops.sync = [&](int) { return c.sync_error; };
    ops.rename = [&](const std::string& from, const std::string& to) {
      if (c.rename_error) return c.rename_error;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    // Set after the two good saves, so the write counter starts with the save that is to fail.
    config->SetFileOps(ops);
    log.clear();
    EXPECT_TRUE(config->AddUser("Tia", "pw", 1, false, "")) << "the change itself stands";
    EXPECT_NE(config->LastSaveError().find(c.message), std::string::npos) << config->LastSaveError();
    ASSERT_EQ(log.size(), 1u);
    // A result of 0 from rfind with start position 0 means that the entry begins with this text.
    EXPECT_EQ(log[0].rfind("2 Server could not save configuration file to disk - ", 0), 0u) << log[0];
    EXPECT_NE(log[0].find(c.message), std::string::npos);
    EXPECT_EQ(test::ReadFile(file), file_before);
    EXPECT_EQ(test::ReadFile(previous), copy_before);
    EXPECT_EQ(FilesIn(dir.path()), (Names{"server.scb", "server.scf"})) << "no half-written file left";
    // Still modified, so the change that did not reach the disk is not forgotten.
    EXPECT_TRUE(config->IsModified());
    // The disk has room again: the next change saves both.
    config->SetFileOps({});
    ASSERT_TRUE(config->AddUser("Uma", "pw", 1, false, ""));
    EXPECT_TRUE(config->LastSaveError().empty());
    auto reread = Open();
    reread->LoadFromFile();
    Names users;
    reread->GetUserNames(users);
    // Tia was added during the failed save and is in the file now, because the save for Uma writes
    // the whole configuration and not just the last change.
    EXPECT_EQ(users, (Names{"Admin", "Ray", "Sam", "Tia", "Uma"}));
  }
}

// The same with the system's own failure: a child process whose file size
// limit is below the new file's size.
TEST_F(ConfigurationFileTest, AFileSizeLimitWhileSavingLeavesTheFile) {
  {
    auto c = Open();
    c->LoadFromFile();
    ASSERT_TRUE(c->AddUser("Vic", "pw", 1, false, ""));
  }
  const std::string before = test::ReadFile(file);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going over the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
    // the write fails with EFBIG instead, and that is the error under test.
    signal(SIGXFSZ, SIG_IGN);
    // The limit equals the present file's size, so the old content would still fit but the bigger
    // file with one more user does not.
    const rlimit limit{rlim_t(before.size()), rlim_t(before.size())};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    auto c = Open();
    c->LoadFromFile();
    // The child leaves through _exit with a different code for each step, so the parent's check of
    // the exit status names the step that failed, and the fixture's destructors do not run a
    // second time in the child.
    if (!c->AddUser("Wendy", std::string(200, 'w'), 1, false, std::string(250, 'd'))) _exit(11);
    if (c->LastSaveError().find(strerror(EFBIG)) == std::string::npos) _exit(12);
    if (!c->IsModified()) _exit(13);
    _exit(0);
  }
  int status = -1;
  // Polls for up to about 30 seconds (3000 times 10 ms), so a child that hangs cannot block the
  // whole test run.
  for (int i = 0; i < 3000 && waitpid(child, &status, WNOHANG) == 0; ++i) SleepMilliseconds(10);
  // A result of 0 means the child is still running. If the loop already collected it, this call
  // returns -1 and leaves the status from the loop untouched.
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::ReadFile(file), before);
  // The file had been saved just once, so there was no previous copy before, and the failed save
  // must not leave one either.
  EXPECT_EQ(FilesIn(dir.path()), Names{"server.scf"}) << "no half-written file left";
}

TEST_F(ConfigurationFileTest, TheIntervalItemRepeatsSundayAndMonday) {
  ConfigEventInfo e;
  e.interval = 5;
  e.day_flags = {1, 0, 0, 0, 0, 0, 0};
  for (const auto& [flags, high] : std::vector<std::pair<std::array<uint8_t, 7>, uint32_t>>{
           {{1, 0, 0, 0, 0, 0, 0}, 0x0001}, {{0, 1, 0, 0, 0, 0, 0}, 0x0100}, {{1, 1, 1, 1, 1, 1, 1}, 0x0101}}) {
    ::unlink(file.c_str());
    auto c = Open();
    c->LoadFromFile();
    e.day_flags = flags;
    ASSERT_TRUE(c->AddEvent("Only", e));
    const Bytes body = Unseal(test::ReadFile(file));
    // The event is the body's last record: the interval item is 33 bytes
    // from its end (7 day flags, 2, 12 month flags, 8 last run follow it).
    ASSERT_GE(body.size(), 33u);
    // The first day flag goes into the low byte of the high half and the second into the next
    // byte. With only Monday set, the item is 0x0100 << 16 | 5 = 0x01000005; with all seven set
    // the high half is still 0x0101, as the other five days are not repeated.
    EXPECT_EQ(GetU32(body.data() + body.size() - 33), 5u | high << 16);
    c.reset();
    auto r = Open();
    r->LoadFromFile();
    ConfigEventInfo got;
    ASSERT_TRUE(r->GetEvent("Only", got));
    EXPECT_EQ(got.interval, 5);
    EXPECT_EQ(got.day_flags, flags);
  }
}

TEST_F(ConfigurationFileTest, ThePasswordInOtherLetterCaseKeepsTheKey) {
  auto c = Open("Secret Key");
  c->LoadFromFile();
  ASSERT_TRUE(c->AddProcedure("P", ""));
  c.reset();
  auto same = Open("Secret Key");
  // The configuration holds the key made from the first spelling. A new key made from the capitals
  // would have another MD5 digest, and the load below would fail.
  same->SetPassword("SECRET KEY");  // no new key
  EXPECT_NO_THROW(same->LoadFromFile());
  // The counterpart: one different letter is a different password, and the file is refused.
  auto other = Open("Secret Kez");
  EXPECT_THROW(other->LoadFromFile(), EConfigurationError);
}

}  // namespace
}  // namespace kvdb

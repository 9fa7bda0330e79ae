// System services: file sharing rules, byte-range locks between descriptors
// and processes, attributes and listings, errno mapping, GUIDs, memory blocks.
#include "engine/core/os_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "engine/core/error_codes.h"
#include "tests/support/file_modes.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using kvdb::test::ModeOf;
using kvdb::test::ScopedUmask;
using kvdb::test::TempDir;

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `body` in a forked child and answers its exit code; a child that does
// not finish within the time-out is killed and counts as -1.
int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  for (int waited = 0; waited < 10000; waited += 5) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(5000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(OSServicesTest, ReadWriteSeekTruncate) {
  TempDir dir;
  std::string name = dir.File("a.dat");
  OSFileHandle h = CreateOSFile(name, false, false);
  ASSERT_GE(h, 0);
  EXPECT_EQ(WriteOSFile(h, "0123456789", 10), 10);
  EXPECT_EQ(GetOSFileSize(h), 10);
  char buf[16] = {};
  EXPECT_EQ(ReadOSFile(h, buf, 4), 0) << "at the end of the file a read gives 0, not -1";
  EXPECT_EQ(SeekOSFile(h, 0, 2), 2);
  EXPECT_EQ(SeekOSFile(h, 1, 3), 5);
  EXPECT_EQ(SeekOSFile(h, 2, -1), 9);
  EXPECT_EQ(ReadOSFile(h, buf, 8), 1);
  EXPECT_EQ(buf[0], '9');
  EXPECT_EQ(ReadOSFileAt(h, 3, buf, 100), 7);
  EXPECT_EQ(std::string(buf, 7), "3456789");
  EXPECT_EQ(WriteOSFileAt(h, 12, "xy", 2), 2);
  EXPECT_EQ(GetOSFileSize(h), 14);
  EXPECT_EQ(SeekOSFile(h, 0, 4), 4);
  EXPECT_TRUE(TruncateOSFile(h));
  EXPECT_EQ(GetOSFileSize(h), 4);
  EXPECT_TRUE(FlushOSFile(h));
  EXPECT_TRUE(CloseOSFile(h));
  EXPECT_EQ(ReadText(name), "0123");
}

// Each row: how the file is held first, what is tried second, and whether the
// second succeeds. Exclusive opens keep out everything and are kept out.
TEST(OSServicesTest, ShareModesInOneProcess) {
  struct Case {
    const char* what;
    bool first_exclusive;
    bool second_exclusive;
    bool second_read_only;
    bool succeeds;
  } cases[] = {
      {"shared then shared", false, false, false, true},
      {"shared then shared read-only", false, false, true, true},
      {"shared then exclusive", false, true, false, false},
      {"exclusive then shared", true, false, false, false},
      {"exclusive then shared read-only", true, false, true, false},
      {"exclusive then exclusive", true, true, false, false},
      {"shared read-only then exclusive", false, true, false, false},
  };
  TempDir dir;
  std::string name = dir.File("share.dat");
  WriteText(name, "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OSFileHandle first = OpenOSFile(name, false, c.first_exclusive, false, false);
    ASSERT_GE(first, 0);
    errno = 0;
    OSFileHandle second = OpenOSFile(name, c.second_read_only, c.second_exclusive, false, false);
    EXPECT_EQ(second >= 0, c.succeeds);
    if (second >= 0) {
      CloseOSFile(second);
    } else {
      EXPECT_EQ(LastOSErrorToCode(), KVDB_OSEACCES);
    }
    CloseOSFile(first);
  }
}

TEST(OSServicesTest, ExclusiveOpenRefusedInAnotherProcess) {
  TempDir dir;
  std::string name = dir.File("share.dat");
  WriteText(name, "data");
  OSFileHandle shared = OpenOSFile(name, false, false, false, false);
  ASSERT_GE(shared, 0);
  auto try_open = [&](bool exclusive) {
    return RunInChild([&] { return OpenOSFile(name, false, exclusive, false, false) >= 0 ? 0 : 1; });
  };
  EXPECT_EQ(try_open(false), 0);
  EXPECT_EQ(try_open(true), 1);
  CloseOSFile(shared);
  OSFileHandle exclusive = OpenOSFile(name, false, true, false, false);
  ASSERT_GE(exclusive, 0);
  EXPECT_EQ(try_open(false), 1);
  CloseOSFile(exclusive);
  EXPECT_EQ(try_open(true), 0);
}

TEST(OSServicesTest, HeldFileIsNeitherTruncatedDeletedNorRenamed) {
  TempDir dir;
  std::string name = dir.File("held.dat");
  WriteText(name, "precious");
  OSFileHandle held = OpenOSFile(name, true, false, false, false);
  ASSERT_GE(held, 0);

  EXPECT_LT(CreateOSFile(name, false, false), 0);
  EXPECT_EQ(LastOSErrorToCode(), KVDB_OSEACCES);
  EXPECT_EQ(ReadText(name), "precious") << "a create must not empty a file someone holds";
  EXPECT_FALSE(DeleteOSFile(name));
  EXPECT_EQ(LastOSErrorToCode(), KVDB_OSEACCES);
  EXPECT_FALSE(RenameOSFile(name, dir.File("moved.dat")));
  EXPECT_TRUE(FileExistsOnDisk(name));
  EXPECT_EQ(RunInChild([&] { return DeleteOSFile(name) ? 0 : 1; }), 1);

  CloseOSFile(held);
  EXPECT_TRUE(RenameOSFile(name, dir.File("moved.dat")));
  EXPECT_FALSE(FileExistsOnDisk(name));
  EXPECT_TRUE(DeleteOSFile(dir.File("moved.dat")));
  EXPECT_FALSE(DeleteOSFile(dir.File("moved.dat")));
  EXPECT_EQ(LastOSErrorToCode(), KVDB_OSENOENT);
}

TEST(OSServicesTest, RenameNeverReplaces) {
  TempDir dir;
  WriteText(dir.File("a"), "a");
  WriteText(dir.File("b"), "b");
  EXPECT_FALSE(RenameOSFile(dir.File("a"), dir.File("b")));
  EXPECT_EQ(LastOSErrorToCode(), KVDB_OSEACCES);
  EXPECT_EQ(ReadText(dir.File("b")), "b");
  ASSERT_TRUE(ForceDirectories(dir.File("sub/deeper")));
  EXPECT_TRUE(RenameOSFile(dir.File("a"), dir.File("sub/deeper/a")));
  EXPECT_EQ(ReadText(dir.File("sub/deeper/a")), "a");
}

TEST(OSServicesTest, OnlyPlainFilesOpen) {
  TempDir dir;
  std::string pipe = dir.File("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // A pipe where a table should be must fail at once, not wait for a writer.
  EXPECT_LT(OpenOSFile(pipe, true, false, false, false), 0);
  EXPECT_EQ(LastOSErrorToCode(), KVDB_OSEACCES);
  EXPECT_LT(CreateOSFile(pipe, false, false), 0);
  EXPECT_LT(OpenOSFile(dir.path(), true, false, false, false), 0);
  EXPECT_EQ(LastOSErrorToCode(), KVDB_OSEACCES);
}

TEST(OSServicesTest, CreateNewIsExclusive) {
  TempDir dir;
  OSFileHandle h = CreateNewOSFile(dir.File("t"));
  ASSERT_GE(h, 0);
  CloseOSFile(h);
  EXPECT_LT(CreateNewOSFile(dir.File("t")), 0);
  EXPECT_EQ(errno, EEXIST);
}

// A scratch file without a name: nothing shows in its folder, only this user
// may read it, and it holds what is written to it until it is closed.
TEST(OSServicesTest, UnnamedFilesLeaveNoNameBehind) {
  TempDir dir;
  std::vector<OSFileHandle> handles;
  for (int i = 0; i < 3; ++i) {
    OSFileHandle h = CreateUnnamedOSFile(dir.path() + "/");
    ASSERT_GE(h, 0) << std::strerror(errno);
    handles.push_back(h);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  struct stat st {};
  ASSERT_EQ(fstat(handles[0], &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  const char text[] = "spilled";
  ASSERT_EQ(WriteOSFileAt(handles[1], 4096, text, 7), 7);
  char back[8] = {};
  ASSERT_EQ(ReadOSFileAt(handles[1], 4096, back, 7), 7);
  EXPECT_STREQ(back, text);
  EXPECT_EQ(ReadOSFileAt(handles[2], 4096, back, 7), 0);  // each file is its own
  for (OSFileHandle h : handles) CloseOSFile(h);
  EXPECT_LT(CreateUnnamedOSFile(dir.File("missing")), 0);
}

// A name planted where an engine file will be made or opened, pointing at a
// file the caller must never touch: every way in is refused, the target keeps
// its bytes, and a link to nothing never makes the file it names.
TEST(OSServicesTest, EngineFilesAreNeverReachedThroughALink) {
  struct Case {
    const char* what;
    std::function<OSFileHandle(const std::string&)> call;
  };
  const Case cases[] = {
      {"create", [](const std::string& n) { return CreateOSFile(n, false, false); }},
      {"create new", [](const std::string& n) { return CreateNewOSFile(n); }},
      {"open for writing", [](const std::string& n) { return OpenOSFile(n, false, false, false, false); }},
      {"open exclusively", [](const std::string& n) { return OpenOSFile(n, false, true, false, false); }},
      {"open read-only", [](const std::string& n) { return OpenOSFile(n, true, false, false, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string victim = dir.File("victim");
    WriteText(victim, "precious");
    const mode_t victim_mode = ModeOf(victim);
    ASSERT_EQ(symlink(victim.c_str(), dir.File("item.dat").c_str()), 0);
    ASSERT_EQ(symlink(dir.File("absent").c_str(), dir.File("dangling.dat").c_str()), 0);
    for (const char* name : {"item.dat", "dangling.dat"}) {
      OSFileHandle h = c.call(dir.File(name));
      EXPECT_LT(h, 0) << name;
      if (h >= 0) CloseOSFile(h);
      EXPECT_EQ(LastOSErrorToCode(), KVDB_OSEACCES) << name << ": " << std::strerror(errno);
    }
    EXPECT_EQ(ReadText(victim), "precious");
    EXPECT_EQ(ModeOf(victim), victim_mode);
    EXPECT_FALSE(std::filesystem::exists(dir.File("absent")));
  }
  // The name is what the engine sees: the link counts as a file that is
  // there, is no file to list, and a delete takes the link, not its target.
  TempDir dir;
  WriteText(dir.File("victim"), "precious");
  ASSERT_EQ(symlink(dir.File("victim").c_str(), dir.File("item.dat").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("absent").c_str(), dir.File("dangling.dat").c_str()), 0);
  EXPECT_TRUE(FileExistsOnDisk(dir.File("dangling.dat")));
  std::vector<std::string> list;
  ListFiles(list, dir.File("*.dat"), true);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(DeleteOSFile(dir.File("item.dat")));
  EXPECT_EQ(ReadText(dir.File("victim")), "precious");
}

// A file with a second name is not emptied through this one: the other name
// (planted by whoever could write the folder) would lose its bytes too.
TEST(OSServicesTest, CreateNeverEmptiesAFileWithAnotherName) {
  TempDir dir;
  WriteText(dir.File("victim"), "precious");
  ASSERT_EQ(link(dir.File("victim").c_str(), dir.File("item.idx").c_str()), 0);
  EXPECT_LT(CreateOSFile(dir.File("item.idx"), false, false), 0);
  EXPECT_EQ(LastOSErrorToCode(), KVDB_OSEACCES);
  EXPECT_EQ(ReadText(dir.File("victim")), "precious");
  // A plain file of one name is emptied and made again as the rule says.
  WriteText(dir.File("plain"), "old");
  ASSERT_EQ(chmod(dir.File("plain").c_str(), 0644), 0);
  OSFileHandle h = CreateOSFile(dir.File("plain"), false, false);
  ASSERT_GE(h, 0);
  EXPECT_EQ(GetOSFileSize(h), 0);
  CloseOSFile(h);
  EXPECT_EQ(ModeOf(dir.File("plain")), 0600u);
}

// Who may reach what is made: this user alone, unless the folder is a
// group's on purpose (group-writable, not world-writable); the umask takes
// nothing from a group's access, and the set-group-id bit of a shared folder
// is handed down.
TEST(OSServicesTest, NewFilesAndFoldersFollowTheirFolder) {
  ScopedUmask umask(022);
  struct Case {
    const char* what;
    mode_t folder_mode;
    mode_t file_mode;
    mode_t subfolder_mode;
  };
  const Case cases[] = {
      {"a user's folder", 0755, 0600, 0700},
      {"a private folder", 0700, 0600, 0700},
      {"a group's folder", 0770, 0660, 0770},
      {"a group's folder others may read", 0775, 0660, 0770},
      {"a group's folder handing down its group", 02770, 0660, 02770},
      {"a folder everyone may write", 01777, 0600, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string folder = dir.File("f");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    EXPECT_EQ(NewFileMode(folder), uint32_t(c.file_mode & 0777));
    OSFileHandle h = CreateOSFile(folder + "/a.dat", false, false);
    ASSERT_GE(h, 0);
    CloseOSFile(h);
    h = CreateNewOSFile(folder + "/b.dat");
    ASSERT_GE(h, 0);
    CloseOSFile(h);
    for (const char* f : {"/a.dat", "/b.dat"}) EXPECT_EQ(ModeOf(folder + f), c.file_mode) << f;
    ASSERT_TRUE(MakeDirectory(folder + "/one"));
    EXPECT_EQ(ModeOf(folder + "/one"), c.subfolder_mode);
    ASSERT_TRUE(ForceDirectories(folder + "/two/three"));
    EXPECT_EQ(ModeOf(folder + "/two"), c.subfolder_mode);
    EXPECT_EQ(ModeOf(folder + "/two/three"), c.subfolder_mode);
    // A folder that is there keeps its mode.
    ASSERT_EQ(chmod((folder + "/one").c_str(), 0750), 0);
    EXPECT_TRUE(MakeDirectory(folder + "/one"));
    EXPECT_EQ(ModeOf(folder + "/one"), 0750u);
  }
  TempDir dir;
  WriteText(dir.File("file"), "");
  EXPECT_FALSE(MakeDirectory(dir.File("file"))) << "a file where the folder should be";
  EXPECT_FALSE(MakeDirectory(dir.File("missing/below"))) << "only the last level is made";
}

// The folder for temporary files is this user's alone: a name in the shared
// folder that someone else holds (a link, a file, another user's folder, one
// others may write) is passed over, and the shared folder itself never used.
TEST(OSServicesTest, TempDirectoryIsThisUsersAlone) {
  const std::string own = "kvdb-" + std::to_string(geteuid());
  struct Case {
    const char* what;
    std::function<bool(const TempDir& base, const std::string& path)> plant;
  };
  const Case cases[] = {
      {"nothing there", [](const TempDir&, const std::string&) { return true; }},
      {"a link to another folder",
       [](const TempDir& base, const std::string& path) {
         return mkdir(base.File("elsewhere").c_str(), 0700) == 0 &&
                symlink(base.File("elsewhere").c_str(), path.c_str()) == 0;
       }},
      {"a file", [](const TempDir&, const std::string& path) { return std::ofstream(path).good(); }},
      {"a folder others may write",
       [](const TempDir&, const std::string& path) {
         return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0777) == 0;
       }},
      {"another user's folder",
       [](const TempDir&, const std::string& path) {
         // Only a superuser can give a folder away; others skip this case.
         return geteuid() == 0 && mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    test::ScopedEnv tmpdir("TMPDIR", base.path());
    if (!c.plant(base, base.File(own))) continue;
    const bool planted = std::string(c.what) != "nothing there";
    const std::string temp = TempDirectory();
    EXPECT_EQ(temp, base.File(planted ? own + "-1" : own) + "/");
    struct stat st {};
    ASSERT_EQ(lstat(temp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(TempDirectory(), temp) << "the same folder every time";
  }
  // A private folder of this user's that others could only read is closed.
  TempDir base;
  test::ScopedEnv tmpdir("TMPDIR", base.path());
  ASSERT_EQ(mkdir(base.File(own).c_str(), 0755), 0);
  ASSERT_EQ(chmod(base.File(own).c_str(), 0755), 0);
  EXPECT_EQ(TempDirectory(), base.File(own) + "/");
  EXPECT_EQ(ModeOf(base.File(own)), 0700u);
}

TEST(OSServicesTest, ByteRangeLocksConflictBetweenDescriptors) {
  TempDir dir;
  std::string name = dir.File("locks.dat");
  WriteText(name, "x");
  OSFileHandle a = OpenOSFile(name, false, false, false, false);
  OSFileHandle b = OpenOSFile(name, false, false, false, false);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int64_t top = INT64_C(0xFFFFFFFF);
  EXPECT_TRUE(LockOSFileRange(a, top - 100, 50)) << "ranges beyond the end of the file lock";
  EXPECT_FALSE(LockOSFileRange(b, top - 51, 1)) << "one shared byte refuses the range";
  EXPECT_FALSE(LockOSFileRange(b, top - 200, 101));
  EXPECT_TRUE(LockOSFileRange(b, top - 50, 50));
  EXPECT_TRUE(LockOSFileRange(b, top - 200, 100));
  EXPECT_TRUE(UnlockOSFileRange(a, top - 100, 50));
  EXPECT_TRUE(LockOSFileRange(b, top - 100, 50));
  // The top of the large-file layout is a lockable offset too.
  EXPECT_TRUE(LockOSFileRange(a, INT64_MAX - 1, 1));
  EXPECT_FALSE(LockOSFileRange(b, INT64_MAX - 1, 1));
  EXPECT_FALSE(LockOSFileRange(a, -1, 1));
  EXPECT_FALSE(LockOSFileRange(a, 0, 0));
  EXPECT_FALSE(LockOSFileRange(a, INT64_MAX, 2));

  EXPECT_EQ(RunInChild([&] {
              OSFileHandle c = OpenOSFile(name, false, false, false, false);
              if (c < 0) return 2;
              bool refused = !LockOSFileRange(c, top - 100, 1);
              bool free_ok = LockOSFileRange(c, top - 1000, 10);
              return refused && free_ok ? 0 : 1;
            }),
            0);
  CloseOSFile(a);
  CloseOSFile(b);
  // Closing the descriptors dropped their locks.
  EXPECT_EQ(RunInChild([&] {
              OSFileHandle c = OpenOSFile(name, false, false, false, false);
              return c >= 0 && LockOSFileRange(c, top - 100, 1) ? 0 : 1;
            }),
            0);
}

TEST(OSServicesTest, ErrorMapping) {
  struct Case {
    int os_error;
    uint16_t code;
  } cases[] = {
      {ENOENT, KVDB_OSENOENT},  {ENOTDIR, KVDB_OSENOENT}, {EMFILE, KVDB_OSEMFILE}, {ENFILE, KVDB_OSEMFILE},
      {EACCES, KVDB_OSEACCES},  {EPERM, KVDB_OSEACCES},   {EBUSY, KVDB_OSEACCES},  {EEXIST, KVDB_OSEACCES},
      {EBADF, KVDB_OSEBADF},    {ENOMEM, KVDB_OSENOMEM},  {ENODEV, KVDB_OSENODEV}, {EXDEV, KVDB_OSENOTSAM},
      {EINVAL, KVDB_OSUNKNOWN}, {EIO, KVDB_OSUNKNOWN},    {0, KVDB_OSUNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(LastOSErrorToCode(c.os_error), c.code) << c.os_error;
  errno = ENOENT;
  EXPECT_EQ(GetLastOSError(), ENOENT);
  EXPECT_EQ(LastOSErrorToCode(), KVDB_OSENOENT);
}

TEST(OSServicesTest, AttributesAndExistence) {
  TempDir dir;
  std::string name = dir.File("f.dat");
  WriteText(name, "x");
  EXPECT_TRUE(FileExistsOnDisk(name));
  EXPECT_FALSE(FileExistsOnDisk(dir.path())) << "a folder is not a file";
  EXPECT_TRUE(DirectoryExistsOnDisk(dir.path()));
  EXPECT_EQ(GetFileDosDateTime(dir.path()), -1);
  EXPECT_EQ(GetFileDosDateTime(dir.File("none")), -1);
  int32_t stamp = GetFileDosDateTime(name);
  ASSERT_NE(stamp, -1);
  uint32_t year = 1980 + (uint32_t(stamp) >> 25);
  EXPECT_GE(year, 2020u);

  // A file from before 1980 has no DOS time, but it exists all the same.
  struct timespec old_times[2] = {{86400, 0}, {86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), old_times, 0), 0);
  EXPECT_EQ(GetFileDosDateTime(name), -1);
  EXPECT_TRUE(FileExistsOnDisk(name));

  EXPECT_EQ(FileIsReadOnly(name), 0);
  chmod(name.c_str(), 0444);
  EXPECT_EQ(FileIsReadOnly(name), 1);
  errno = 0;
  EXPECT_EQ(FileIsReadOnly(dir.File("none")), 255);
  EXPECT_EQ(LastOSErrorToCode(), KVDB_OSENOENT);
}

TEST(OSServicesTest, ListFilesByMask) {
  TempDir dir;
  for (const char* n : {"item.dat", "ITEM.IDX", "cat.dat", ".hidden.dat", "notes"}) WriteText(dir.File(n), "");
  ASSERT_TRUE(ForceDirectories(dir.File("folder.dat")));
  std::vector<std::string> list = {"stale"};
  ListFiles(list, dir.File("*.dat"), true);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"cat.dat", "item.dat"}));
  ListFiles(list, dir.File("item.*"), false);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"ITEM", "item"})) << "masks ignore case";
  ListFiles(list, dir.File("*.*"), true);
  EXPECT_EQ(list.size(), 4u);
  ListFiles(list, dir.File("c?t.d*"), true);
  EXPECT_EQ(list, (std::vector<std::string>{"cat.dat"}));
  ListFiles(list, dir.File("missing/*"), true);
  EXPECT_TRUE(list.empty());
}

TEST(OSServicesTest, FoldersAndIdentities) {
  EXPECT_FALSE(CurrentDirectory().empty());
  std::string temp = TempDirectory();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), '/');
  struct stat st {};
  ASSERT_EQ(lstat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << "the temporary folder is private to the user";
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(TempDirectory(), temp);
  EXPECT_LE(ComputerName().size(), 15u);
  EXPECT_EQ(CurrentProcessId(), uint32_t(getpid()));
  uint32_t main_id = CurrentThreadId(), other_id = 0;
  std::thread([&] { other_id = CurrentThreadId(); }).join();
  EXPECT_NE(main_id, other_id);
  EXPECT_GT(GetOSVersion(), 20000);  // every kernel we run on is 2.0 or later
  EXPECT_EQ(GetOSVersion() % 10, 0);
  EXPECT_EQ(GetOSPlatform(), 2u);
}

TEST(OSServicesTest, ClocksAndTicks) {
  EXPECT_EQ(TicksBetween(0xFFFFFFF0u, 0x10u), 0x20u) << "one wrap is harmless";
  uint32_t t0 = GetTicks();
  SleepMilliseconds(20);
  uint32_t elapsed = TicksBetween(t0, GetTicks());
  EXPECT_GE(elapsed, 19u);
  EXPECT_LT(elapsed, 5000u);
  double now = GetUTCNow();
  EXPECT_GT(now, 43831.0);  // after 2020-01-01
  EXPECT_LT(now, 80000.0);
}

TEST(OSServicesTest, GuidTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string g = NewGUIDText();
    ASSERT_EQ(g.size(), 38u);
    EXPECT_EQ(g.front(), '{');
    EXPECT_EQ(g.back(), '}');
    for (size_t p : {9u, 14u, 19u, 24u}) EXPECT_EQ(g[p], '-') << g;
    for (size_t p = 1; p < 37; ++p) {
      if (p == 9 || p == 14 || p == 19 || p == 24) continue;
      EXPECT_TRUE(std::isdigit(uint8_t(g[p])) || (g[p] >= 'A' && g[p] <= 'F')) << g;
    }
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(OSServicesTest, ResizeBuffer) {
  uint8_t* block = nullptr;
  int64_t size = 0;
  ASSERT_TRUE(ResizeBuffer(10, block, size, false));
  EXPECT_EQ(size, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(block[i], 0);
  std::memset(block, 7, 10);
  ASSERT_TRUE(ResizeBuffer(20, block, size, false));
  EXPECT_EQ(size, 20);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(block[i], 7);
  for (int i = 10; i < 20; ++i) EXPECT_EQ(block[i], 0) << "grown bytes are zeroed";
  ASSERT_TRUE(ResizeBuffer(10, block, size, false));
  EXPECT_EQ(size, 20) << "no shrinking unless allowed";
  ASSERT_TRUE(ResizeBuffer(10, block, size, true));
  EXPECT_EQ(size, 10);
  ASSERT_TRUE(ResizeBuffer(0, block, size, false));
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(size, 0);
  FreeAndNilMem(block);  // already clear: nothing

  TMemoryBlock owned(5);
  EXPECT_EQ(owned.size(), 5);
  owned.data()[4] = 1;
  TMemoryBlock moved = std::move(owned);
  EXPECT_EQ(owned.data(), nullptr);
  EXPECT_EQ(moved.data()[4], 1);
}

TEST(OSServicesTest, SignalSetPulseAndTimeout) {
  TSignal signal;
  EXPECT_EQ(signal.Wait(10), TSignal::kTimeout);
  signal.Set();
  EXPECT_EQ(signal.Wait(0), TSignal::kSignalled) << "manual reset: stays set";
  EXPECT_EQ(signal.Wait(0), TSignal::kSignalled);
  signal.Reset();
  EXPECT_EQ(signal.Wait(0), TSignal::kTimeout);
  // A pulse wakes only a thread already waiting, and nothing tells when the
  // waiter has got that far: pulse until it has woken (its wait is the bound).
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = signal.Wait(10000); });
  while (result.load() == -1) {
    signal.Pulse();
    SleepMilliseconds(1);
  }
  waiter.join();
  EXPECT_EQ(result.load(), TSignal::kSignalled);
  EXPECT_EQ(signal.Wait(0), TSignal::kTimeout) << "a pulse leaves the event clear";
}

}  // namespace
}  // namespace kvdb

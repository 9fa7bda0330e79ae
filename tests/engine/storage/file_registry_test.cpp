// File registries: one object per name, share rules between opens, closed
// in-memory files that keep their contents, temporary files, renames and
// deletes of held files, listings and temporary names; the same script runs
// over the disk registry and the in-memory one.
#include "engine/storage/file_registry.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/os_services.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using kvdb::test::TempDir;

// A registry call answers with one int32_t: an open or create gives a handle above zero, a close,
// delete or rename gives 0, and a refusal gives a negated error code such as these two. Tests
// therefore check for success with `> 0` on handles and `== 0` elsewhere.
constexpr int32_t kNotFound = -int32_t(KVDB_OSENOENT);
constexpr int32_t kDenied = -int32_t(KVDB_OSEACCES);

// A private registry of either kind per test, so tests never share state
// with the engine's own registries.
class FileRegistryTest : public ::testing::TestWithParam<bool> {
 protected:
  // The test parameter picks the kind: true builds the in-memory registry, false the disk one.
  FileRegistryTest() : registry_(GetParam()) {}
  std::string Name(const std::string& file) { return dir_.File(file); }
  // Shared, writable open unless `exclusive` is set. The read_only and on_disk results are
  // dropped, so tests that need them call the registry directly. `object` may stay null when only
  // the result code matters.
  int32_t Open(const std::string& file, bool exclusive = false, TBaseFile** object = nullptr) {
    bool read_only = false, on_disk = false;
    return registry_.OpenFile(Name(file), false, false, exclusive, read_only, on_disk, object);
  }
  // The buffer is sized from the file and starts as zero bytes, and the result of ReadAt is
  // ignored. A failed or short read therefore shows up as a string that differs from the expected
  // text.
  std::string ReadAll(TBaseFile* file, uint32_t handle) {
    std::string out(size_t(file->GetSize()), '\0');
    file->ReadAt(handle, 0, out.data(), int32_t(out.size()));
    return out;
  }
  // Declared before the registry, so it is destroyed after it and the folder outlives the registry
  // that has files in it.
  TempDir dir_;
  TFileRegistry registry_;
};

TEST_P(FileRegistryTest, OneObjectPerNameAndShareRules) {
  TBaseFile* created = nullptr;
  int32_t h1 = registry_.CreateFile(Name("a.dat"), false, false, &created);
  // The first handle in a fresh registry is expected to be exactly 1; the other tests only rely on
  // handles being positive.
  ASSERT_EQ(h1, 1);
  EXPECT_EQ(registry_.CreateFile(Name("a.dat"), false, false, nullptr), kDenied) << "no create while the name is open";
  EXPECT_EQ(Open("a.dat"), kDenied) << "a created file is exclusive";
  created->WriteAt(uint32_t(h1), 0, "hello", 5);
  ASSERT_EQ(registry_.CloseFile(created, uint32_t(h1)), 0);
  // The handle was used up by the close above, so a repeated close has to report an error and not
  // succeed twice.
  EXPECT_EQ(registry_.CloseFile(created, uint32_t(h1)), kNotFound);

  TBaseFile* first = nullptr;
  TBaseFile* second = nullptr;
  int32_t s1 = Open("a.dat", false, &first);
  int32_t s2 = Open("a.dat", false, &second);
  ASSERT_GT(s1, 0);
  ASSERT_GT(s2, 0);
  // Both opens return the same object, so the handle is the only thing that tells the two holders
  // apart. That is why reads, writes and closes all take one.
  EXPECT_NE(s1, s2);
  EXPECT_EQ(first, second) << "two opens share one object";
  EXPECT_EQ(registry_.Count(), 1u);
  EXPECT_EQ(Open("a.dat", true), kDenied) << "exclusive while open shared";
  // Reads through the second handle on the first pointer, which works only because both opens
  // share the object.
  EXPECT_EQ(ReadAll(first, uint32_t(s2)), "hello");
  // Each handle is closed on its own. If one of them stayed open, the exclusive open below would
  // be refused.
  registry_.CloseFile(first, uint32_t(s1));
  registry_.CloseFile(first, uint32_t(s2));

  TBaseFile* excl = nullptr;
  int32_t e = Open("a.dat", true, &excl);
  ASSERT_GT(e, 0);
  EXPECT_EQ(Open("a.dat"), kDenied) << "shared while open exclusively";
  registry_.CloseFile(excl, uint32_t(e));
}

TEST_P(FileRegistryTest, MissingFiles) {
  EXPECT_EQ(Open("none.dat"), kNotFound);
  EXPECT_FALSE(registry_.FileExists(Name("none.dat")));
  EXPECT_EQ(registry_.DeleteFile(Name("none.dat")), kNotFound);
  EXPECT_EQ(registry_.RenameFile(Name("none.dat"), Name("b.dat")), kNotFound);
  // A null object is valid input here and gets the same answer as an unknown file.
  EXPECT_EQ(registry_.CloseFile(nullptr, 1), kNotFound);
}

TEST_P(FileRegistryTest, ClosedFilesKeepTheirContents) {
  TBaseFile* file = nullptr;
  int32_t h = registry_.CreateFile(Name("keep.dat"), false, false, &file);
  file->WriteAt(uint32_t(h), 0, "kept", 4);
  registry_.CloseFile(file, uint32_t(h));
  EXPECT_TRUE(registry_.FileExists(Name("keep.dat")));
  // The reopen fills `file` again and the old pointer is not reused, because a disk registry lets
  // go of its object at the last close.
  h = Open("keep.dat", false, &file);
  ASSERT_GT(h, 0);
  EXPECT_EQ(ReadAll(file, uint32_t(h)), "kept");
  registry_.CloseFile(file, uint32_t(h));
  // The delete succeeds because the last handle was closed just before; with one open it would be
  // denied.
  EXPECT_EQ(registry_.DeleteFile(Name("keep.dat")), 0);
  EXPECT_FALSE(registry_.FileExists(Name("keep.dat")));
  EXPECT_EQ(Open("keep.dat"), kNotFound) << "a delete drops the contents";
}

TEST_P(FileRegistryTest, TemporaryFilesVanishAtTheLastClose) {
  TBaseFile* file = nullptr;
  // The last flag before the object marks the file as temporary. It still exists under its name
  // while the handle is open, and only the close removes it.
  int32_t h = registry_.CreateFile(Name("tmp.dat"), false, true, &file);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(registry_.FileExists(Name("tmp.dat")));
  registry_.CloseFile(file, uint32_t(h));
  EXPECT_FALSE(registry_.FileExists(Name("tmp.dat")));
  EXPECT_FALSE(FileExistsOnDisk(Name("tmp.dat")));
  EXPECT_EQ(registry_.Count(), 0u);
  // Still open when the registry is freed (the engine stops): gone as well.
  h = registry_.CreateFile(Name("tmp2.dat"), false, true, &file);
  ASSERT_GT(h, 0);
  // No close comes first, so the registry itself has to drop the file. Neither `file` nor `h` may
  // be used after this call.
  registry_.FreeAll();
  EXPECT_FALSE(registry_.FileExists(Name("tmp2.dat")));
  EXPECT_FALSE(FileExistsOnDisk(Name("tmp2.dat")));
}

TEST_P(FileRegistryTest, RenameAndDeleteOfHeldFilesAreRefused) {
  TBaseFile* a = nullptr;
  TBaseFile* b = nullptr;
  int32_t ha = registry_.CreateFile(Name("a.dat"), false, false, &a);
  int32_t hb = registry_.CreateFile(Name("b.dat"), false, false, &b);
  a->WriteAt(uint32_t(ha), 0, "A", 1);
  // b.dat is closed while a.dat stays open. The denials just below then come from the open handle
  // on a.dat, and the later one onto b.dat can only come from the name being taken, as both files
  // are closed by then.
  registry_.CloseFile(b, uint32_t(hb));
  EXPECT_EQ(registry_.DeleteFile(Name("a.dat")), kDenied);
  EXPECT_EQ(registry_.RenameFile(Name("a.dat"), Name("c.dat")), kDenied) << "open";
  registry_.CloseFile(a, uint32_t(ha));
  EXPECT_EQ(registry_.RenameFile(Name("a.dat"), Name("b.dat")), kDenied) << "onto a taken name";
  EXPECT_EQ(registry_.RenameFile(Name("a.dat"), Name("c.dat")), 0);
  EXPECT_FALSE(registry_.FileExists(Name("a.dat")));
  TBaseFile* c = nullptr;
  int32_t hc = Open("c.dat", false, &c);
  ASSERT_GT(hc, 0);
  EXPECT_EQ(ReadAll(c, uint32_t(hc)), "A");
  // The object has to report the new name after a rename, not the one it was created with.
  EXPECT_EQ(c->FileName(), Name("c.dat"));
  registry_.CloseFile(c, uint32_t(hc));
}

TEST_P(FileRegistryTest, FindFilesByMask) {
  for (const char* n : {"item.dat", "item.idx", "cat.dat"}) {
    TBaseFile* f = nullptr;
    int32_t h = registry_.CreateFile(Name(n), false, false, &f);
    registry_.CloseFile(f, uint32_t(h));
  }
  // The entry already in the list must be gone afterwards: FindFiles replaces the contents and
  // does not append. The second search below reuses the list and relies on the same rule.
  std::vector<std::string> list = {"stale"};
  // With false as the last argument the extension is cut off, so item.dat and cat.dat come back as
  // "item" and "cat"; true keeps the full file name. Results are sorted before comparing, so the
  // test does not depend on the listing order.
  registry_.FindFiles(Name("*.dat"), list, false);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"cat", "item"}));
  registry_.FindFiles(Name("item.*"), list, true);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"item.dat", "item.idx"}));
}

TEST_P(FileRegistryTest, TemporaryNames) {
  std::string folder = dir_.path();
  // The name is built from leading digits of the number plus a counter: 123456 gives 12345
  // followed by 0, the next call gives 12345 followed by 1, and 42 gives 42 followed by 0.
  std::string first = registry_.MakeTempFileName(folder, ".dat", 123456);
  EXPECT_EQ(first, folder + "/123450.dat");
  EXPECT_TRUE(registry_.FileExists(first)) << "the name is reserved at once";
  // A trailing slash on the folder must not lead to a doubled one in the result.
  std::string second = registry_.MakeTempFileName(folder + "/", ".dat", 123456);
  EXPECT_EQ(second, folder + "/123451.dat");
  EXPECT_EQ(registry_.MakeTempFileName(folder, ".dat", 42), folder + "/420.dat");
  // The reserved name is the caller's to create.
  TBaseFile* f = nullptr;
  // The create must succeed even though FileExists already reports the name. As it is created as
  // temporary, the close also removes the reserved name.
  int32_t h = registry_.CreateFile(first, false, true, &f);
  ASSERT_GT(h, 0);
  registry_.CloseFile(f, uint32_t(h));
  EXPECT_FALSE(registry_.FileExists(first));
}

TEST_P(FileRegistryTest, ThreadsNeverGetTheSameTemporaryName) {
  // One slot per name, sized up front: thread t writes only slots t * 20 to t * 20 + 19, so the
  // threads need no lock and the vector never moves.
  std::vector<std::string> names(8 * 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      // One prefix for every thread: the reservation alone keeps them apart.
      for (int i = 0; i < 20; ++i) names[size_t(t * 20 + i)] = registry_.MakeTempFileName(dir_.path(), ".tmp", 77777);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST_P(FileRegistryTest, ConcurrentOpensShareOneObject) {
  TBaseFile* made = nullptr;
  int32_t h = registry_.CreateFile(Name("shared.dat"), false, false, &made);
  ASSERT_GT(h, 0);
  // A created file is held exclusively, so it must be closed before the threads can open it
  // shared.
  registry_.CloseFile(made, uint32_t(h));
  std::vector<std::thread> threads;
  std::vector<TBaseFile*> seen(8 * 50);
  std::vector<int32_t> handles(8 * 50);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        size_t k = size_t(t * 50 + i);
        // No thread closes its handle, so once the file is open the object stays in use until all
        // threads are joined. A close in between could let a disk registry drop it and make a new
        // one, and the single-pointer check below would no longer hold.
        handles[k] = Open("shared.dat", false, &seen[k]);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int32_t> distinct(handles.begin(), handles.end());
  EXPECT_EQ(distinct.size(), handles.size()) << "every open has its own handle";
  // The set is sorted, so a positive smallest value proves that no open returned an error code.
  EXPECT_EQ(*distinct.begin() > 0, true);
  EXPECT_EQ(std::set<TBaseFile*>(seen.begin(), seen.end()).size(), 1u);
  for (size_t k = 0; k < handles.size(); ++k) EXPECT_EQ(registry_.CloseFile(seen[k], uint32_t(handles[k])), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileRegistryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

TEST(FileRegistryDiskTest, OpensAndCreatesAgainstOtherProcesses) {
  TempDir dir;
  TFileRegistry registry(false);
  std::string name = dir.File("t.dat");
  // The stream is a temporary that closes at the end of the statement, so all 7 bytes are in the
  // file before it is opened below.
  std::ofstream(name) << "on disk";
  bool read_only = false, on_disk = false;
  TBaseFile* file = nullptr;
  int32_t h = registry.OpenFile(name, false, false, false, read_only, on_disk, &file);
  ASSERT_GT(h, 0);
  // Another process: a shared open works, an exclusive one, a create, a
  // delete and a rename are refused.
  EXPECT_EQ(test::RunInChild([&] {
              TFileRegistry other(false);
              bool ro = false, od = false;
              // Each failed check sets its own bit, so the result names the failures: 6 would mean
              // that the exclusive open (2) and the create (4) were not refused.
              int ok = 0;
              if (other.OpenFile(name, false, false, false, ro, od, nullptr) <= 0) ok |= 1;
              // A separate registry that has not opened the file itself, so its refusals have to
              // come from locks held outside it.
              TFileRegistry third(false);
              if (third.OpenFile(name, false, false, true, ro, od, nullptr) != kDenied) ok |= 2;
              if (third.CreateFile(name, false, false, nullptr) != kDenied) ok |= 4;
              if (third.DeleteFile(name) != kDenied) ok |= 8;
              if (third.RenameFile(name, name + ".x") != kDenied) ok |= 16;
              return ok;
            }),
            0);
  EXPECT_EQ(file->GetSize(), 7) << "the refused create left the file whole";
  EXPECT_EQ(registry.DeleteFile(name), kDenied);
  registry.CloseFile(file, uint32_t(h));
  EXPECT_EQ(registry.Count(), 0u) << "a disk file leaves the registry at its last close";
  EXPECT_EQ(registry.DeleteFile(name), 0);
  EXPECT_FALSE(FileExistsOnDisk(name));
}

TEST(FileRegistryDiskTest, ASecondOpenCannotWriteThroughAReadOnlyDescriptor) {
  TempDir dir;
  TFileRegistry registry(false);
  std::string name = dir.File("r.dat");
  std::ofstream(name) << "abc";
  bool read_only = true, on_disk = false;
  TBaseFile* file = nullptr;
  int32_t first = registry.OpenFile(name, false, false, false, read_only, on_disk, &file);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(read_only);
  // The flag is both request and answer. This open asks for writing, yet comes back as true
  // because the first open made the shared descriptor read-only.
  read_only = false;
  int32_t second = registry.OpenFile(name, false, false, false, read_only, on_disk, nullptr);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(read_only) << "the shared descriptor only reads";
  registry.CloseFile(file, uint32_t(first));
  registry.CloseFile(file, uint32_t(second));
  // Both handles are closed now, so the next open gets a new descriptor and can be granted
  // writing. The flag must be reset because the call before left it true.
  read_only = false;
  first = registry.OpenFile(name, false, false, false, read_only, on_disk, &file);
  EXPECT_FALSE(read_only);
  read_only = true;
  second = registry.OpenFile(name, false, false, false, read_only, on_disk, nullptr);
  EXPECT_TRUE(read_only) << "a read-only request stays read-only";
  registry.CloseFile(file, uint32_t(first));
  registry.CloseFile(file, uint32_t(second));
}

TEST(FileRegistryDiskTest, ProcessesNeverGetTheSameTemporaryName) {
  TempDir dir;
  int fds[2];
  // The pipe is made before the fork so that both processes inherit it.
  ASSERT_EQ(pipe(fds), 0);
  // Both processes ask with one thread id at once; the exclusive create on
  // disk decides, so each gets a name of its own.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    TFileRegistry registry(false);
    std::string all;
    for (int i = 0; i < 30; ++i) all += registry.MakeTempFileName(dir.path(), ".t", 55555) + "\n";
    ssize_t written = write(fds[1], all.data(), all.size());
    // Leaves without running the test program's exit handlers or destructors in the child; the
    // exit code tells the parent whether all names were written.
    _exit(written == ssize_t(all.size()) ? 0 : 1);
  }
  // The parent must close its copy of the write end, or the read loop would not see the end of the
  // data when the child exits.
  close(fds[1]);
  TFileRegistry registry(false);
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back(registry.MakeTempFileName(dir.path(), ".t", 55555));
  std::string theirs;
  char buf[4096];
  for (;;) {
    struct pollfd p {
      fds[0], POLLIN, 0
    };
    if (poll(&p, 1, 10000) <= 0) break;  // a child that hangs is killed below
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    theirs.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  bool ended = false;
  // Polls every 5 ms for up to about 10 seconds, so a stuck child cannot block the test run.
  for (int waited = 0; waited < 10000 && !ended; waited += 5) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) usleep(5000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    // Collects the killed child. Its status then shows a signal and not a normal exit, so the
    // assertion below fails.
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Splits at newlines: `at` is the start of a name and `nl` its end, and the search resumes one
  // past the newline. Text without a closing newline would be left out and show up in the count.
  for (size_t at = 0, nl; (nl = theirs.find('\n', at)) != std::string::npos; at = nl + 1)
    names.push_back(theirs.substr(at, nl - at));
  ASSERT_EQ(names.size(), 60u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 60u);
}

TEST(FileRegistryMemoryTest, DiskFilesAreNotInMemory) {
  TempDir dir;
  std::string name = dir.File("disk.dat");
  std::ofstream(name) << "x";
  TFileRegistry memory(true);
  bool read_only = false, on_disk = false;
  // The file exists on disk, but a memory registry finds only its own files and does not fall back
  // to the disk.
  EXPECT_EQ(memory.OpenFile(name, false, false, false, read_only, on_disk, nullptr), kNotFound);
  EXPECT_FALSE(memory.FileExists(name));
}

TEST(FileRegistryEngineTest, EngineRegistriesAreFreedTogether) {
  TBaseFile* file = nullptr;
  int32_t h = MemoryFileRegistry().CreateFile("Memory/engine.dat", false, false, &file);
  ASSERT_GT(h, 0);
  MemoryFileRegistry().CloseFile(file, uint32_t(h));
  EXPECT_TRUE(MemoryFileRegistry().FileExists("Memory/engine.dat"));
  // Addresses are compared to show that the selector returns the very same registry, not an equal
  // one.
  EXPECT_TRUE(&FileRegistry(true) == &MemoryFileRegistry());
  EXPECT_TRUE(&FileRegistry(false) == &PhysicalFileRegistry());
  FreeAllFileObjects();
  EXPECT_FALSE(MemoryFileRegistry().FileExists("Memory/engine.dat"));

  // Stopping the engine empties the in-memory database and closes disk files.
  TempDir dir;
  h = MemoryFileRegistry().CreateFile("Memory/again.dat", false, false, &file);
  MemoryFileRegistry().CloseFile(file, uint32_t(h));
  // This handle is left open on purpose: the stop below has to close it, after which `file` must
  // not be used.
  h = PhysicalFileRegistry().CreateFile(dir.File("disk.dat"), false, false, &file);
  ASSERT_GT(h, 0);
  GetEngine()->Stop();
  EXPECT_FALSE(MemoryFileRegistry().FileExists("Memory/again.dat"));
  EXPECT_EQ(PhysicalFileRegistry().Count(), 0u);
  EXPECT_TRUE(DeleteOSFile(dir.File("disk.dat"))) << "the descriptor was closed";
}

}  // namespace
}  // namespace kvdb

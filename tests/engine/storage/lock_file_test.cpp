// The lock file of a database folder: its name slots and format, and the
// lock-file, table read, write, transaction and all-tables locks between two
// sessions of one process and between two processes.
#include "engine/storage/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/open_table.h"
#include "tests/engine/storage/lock_file_test_util.h"

namespace kvdb {
namespace {

using test::RaisedCode;
using test::ScriptChild;
using test::ShortLockRetries;
using Clock = std::chrono::steady_clock;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A write lock of the waiting writers' region, as another process would
// take or probe it.
struct flock WaitingWritersLock() {
  const LockRange waiting = GetEngine()->Layout().WaitingWritersRegion();
  struct flock fl {};
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(waiting.start);
  fl.l_len = off_t(waiting.length);
  fl.l_type = F_WRLCK;
  return fl;
}

// Waits until the thread `tid` names (0 until it ran) sleeps, in these tests
// in a lock wait: under load the system may start a thread late, and it
// would come out of turn however long a fixed pause were.
void WaitUntilAsleep(const std::atomic<pid_t>& tid) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    if (const pid_t t = tid.load(); t != 0) {
      std::ifstream in("/proc/self/task/" + std::to_string(t) + "/stat");
      std::string line;
      std::getline(in, line);
      const size_t name_end = line.rfind(')');
      if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S') return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the thread never waited";
}

// Polls `done` for up to ten seconds.
template <class Done>
bool WaitUntil(Done done) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A lock file image: counter, block length and names.
std::string LockFileImage(int32_t counter, const std::vector<std::string>& names) {
  std::string names_block;
  for (const std::string& n : names) {
    names_block.push_back(char(n.size()));
    names_block += n;
  }
  std::string out(8, '\0');
  PutI32(reinterpret_cast<uint8_t*>(out.data()), counter);
  PutI32(reinterpret_cast<uint8_t*>(out.data()) + 4, int32_t(4 + names_block.size()));
  return out + names_block;
}

// The locks a test takes on a table slot (or on the whole folder).
enum class Lock { kRead, kWrite, kWriteNoTransByte, kSlotTrans, kDatabaseTrans, kAllTablesWrite };

void Take(TDataDirectoryLocks* locks, TDataTableLocks* slot, Lock lock) {
  switch (lock) {
    case Lock::kRead: slot->ReadLock(); break;
    case Lock::kWrite: slot->WriteLock(true); break;
    case Lock::kWriteNoTransByte: slot->WriteLock(false); break;
    case Lock::kSlotTrans: slot->LockTransaction(); break;
    case Lock::kDatabaseTrans: locks->LockTransaction(); break;
    case Lock::kAllTablesWrite: locks->WriteLockAll(); break;
  }
}

void Release(TDataDirectoryLocks* locks, TDataTableLocks* slot, Lock lock) {
  switch (lock) {
    case Lock::kRead: slot->ReadUnlock(); break;
    case Lock::kWrite: slot->WriteUnlock(true); break;
    case Lock::kWriteNoTransByte: slot->WriteUnlock(false); break;
    case Lock::kSlotTrans: slot->UnlockTransaction(); break;
    case Lock::kDatabaseTrans: locks->UnlockTransaction(); break;
    case Lock::kAllTablesWrite: locks->WriteUnlockAll(); break;
  }
}

const char* ScriptWord(Lock lock) {
  switch (lock) {
    case Lock::kRead: return "rl";
    case Lock::kWrite: return "wl";
    case Lock::kWriteNoTransByte: return "wln";
    case Lock::kSlotTrans: return "tl";
    case Lock::kDatabaseTrans: return "dtl";
    case Lock::kAllTablesWrite: return "all";
  }
  return "";
}

struct ConflictCase {
  const char* name;
  Lock held;
  Lock wanted;
  uint16_t code;  // what the wanted lock raises while the other is held; 0 = granted
};

const ConflictCase kConflicts[] = {
    {"ReadersShare", Lock::kRead, Lock::kRead, 0},
    {"ReaderKeepsWriterOut", Lock::kRead, Lock::kWrite, KVDB_WRITELOCK},
    {"WriterKeepsReaderOut", Lock::kWrite, Lock::kRead, KVDB_READLOCK},
    {"WriterKeepsWriterOut", Lock::kWrite, Lock::kWrite, KVDB_WRITELOCK},
    {"TransactionByteIsExclusive", Lock::kSlotTrans, Lock::kSlotTrans, KVDB_TRANSLOCK},
    {"TransactionByteKeepsPlainWriterOut", Lock::kSlotTrans, Lock::kWrite, KVDB_WRITELOCK},
    {"TransactionByteLetsTransactionWriterIn", Lock::kSlotTrans, Lock::kWriteNoTransByte, 0},
    {"TransactionByteLetsReadersIn", Lock::kSlotTrans, Lock::kRead, 0},
    {"DatabaseTransactionIsExclusive", Lock::kDatabaseTrans, Lock::kDatabaseTrans, KVDB_TRANSLOCK},
    {"DatabaseTransactionCoversSlotBytes", Lock::kDatabaseTrans, Lock::kSlotTrans, KVDB_TRANSLOCK},
    {"DatabaseTransactionKeepsPlainWriterOut", Lock::kDatabaseTrans, Lock::kWrite, KVDB_WRITELOCK},
    {"AllTablesWriteKeepsReaderOut", Lock::kAllTablesWrite, Lock::kRead, KVDB_READLOCK},
    {"AllTablesWriteIsExclusive", Lock::kAllTablesWrite, Lock::kAllTablesWrite, KVDB_TRANSLOCK},
    {"TableWriterKeepsAllTablesWriteOut", Lock::kWrite, Lock::kAllTablesWrite, KVDB_TRANSLOCK},
};

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<TDataSession>(GetEngine());
    b_ = std::make_unique<TDataSession>(GetEngine());
    fa_ = a_->OpenDirectory("Test", dir_.path());
    fb_ = b_->OpenDirectory("Test", dir_.path());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  std::string LockPath() const { return dir_.File(GetEngine()->Settings().LockFileName); }

  test::TempDir dir_;
  ShortLockRetries short_;
  std::unique_ptr<TDataSession> a_, b_;
  TDataDirectory* fa_ = nullptr;
  TDataDirectory* fb_ = nullptr;
};

TEST_F(LockFileTest, NewFolderGetsAnEightByteLockFile) {
  EXPECT_EQ(ReadBytes(LockPath()), LockFileImage(1, {}));
  EXPECT_FALSE(fa_->Locks()->LockingOff());
  EXPECT_FALSE(fa_->ReadOnly());
}

TEST_F(LockFileTest, NamesAreAppendedOnceAndSeenByEverySession) {
  TDataDirectoryLocks* la = fa_->Locks();
  TDataTableLocks* items = la->FindTableSlot("Items");
  EXPECT_EQ(items->SlotNumber(), 1u);
  EXPECT_EQ(la->FindTableSlot("ITEMS"), items);
  EXPECT_EQ(la->FindTableSlot("Owners")->SlotNumber(), 2u);
  EXPECT_EQ(la->FindTableSlot("items")->SlotNumber(), 1u);
  EXPECT_EQ(ReadBytes(LockPath()), LockFileImage(3, {"Items", "Owners"}));

  // The other session numbers the tables alike, whichever it asks for first.
  TDataDirectoryLocks* lb = fb_->Locks();
  EXPECT_EQ(lb->FindTableSlot("owners")->SlotNumber(), 2u);
  EXPECT_EQ(lb->FindTableSlot("Third")->SlotNumber(), 3u);
  EXPECT_EQ(la->FindTableSlot("third")->SlotNumber(), 3u);
  EXPECT_EQ(ReadBytes(LockPath()), LockFileImage(4, {"Items", "Owners", "Third"}));
}

TEST_F(LockFileTest, ANewLockFileNamesTheTablesAlreadyThere) {
  fa_->CloseTable(fa_->CreateTable("First", test::TestDefinition()));
  fa_->CloseTable(fa_->CreateTable("Second", test::TestDefinition()));
  a_.reset();
  b_.reset();
  std::filesystem::remove(LockPath());

  TDataSession s(GetEngine());
  TDataDirectoryLocks* locks = s.OpenDirectory("Test", dir_.path())->Locks();
  ASSERT_EQ(locks->SlotCount(), 2u);
  EXPECT_EQ(ReadBytes(LockPath()).size(), 8u + 6 + 7);
  EXPECT_GE(locks->IndexOfTable("first"), 0);
  EXPECT_GE(locks->IndexOfTable("SECOND"), 0);
  EXPECT_EQ(locks->IndexOfTable("third"), -1);
}

TEST_F(LockFileTest, TheLockFileHoldsAtMost4096Names) {
  a_.reset();
  b_.reset();
  std::vector<std::string> names;
  for (int i = 0; i < 4095; ++i) names.push_back("t" + std::to_string(i));
  WriteBytes(LockPath(), LockFileImage(7, names));

  TDataSession s(GetEngine());
  TDataDirectory* folder = s.OpenDirectory("Test", dir_.path());
  TDataDirectoryLocks* locks = folder->Locks();
  EXPECT_EQ(locks->FindTableSlot("last")->SlotNumber(), 4096u);
  EXPECT_EQ(RaisedCode([&] { locks->FindTableSlot("onemore"); }), KVDB_DATABASEFULL);
  EXPECT_EQ(locks->FindTableSlot("t17")->SlotNumber(), 18u);
  EXPECT_EQ(locks->SlotCount(), 4096u);
}

TEST_F(LockFileTest, DamagedNameListRaisesAndReleasesTheLockFile) {
  fa_->Locks()->FindTableSlot("Items");
  // A block length that claims more than the file holds, under a new counter.
  std::string image = LockFileImage(9, {"Items"});
  PutI32(reinterpret_cast<uint8_t*>(image.data()) + 4, 4000);
  WriteBytes(LockPath(), image);
  EXPECT_EQ(RaisedCode([&] { fa_->Locks()->FindTableSlot("Other"); }), KVDB_HEADERCORRUPT);
  // The lock-file write lock was given back: the other session gets the same
  // answer at once instead of waiting for it.
  EXPECT_EQ(RaisedCode([&] { fb_->Locks()->FindTableSlot("Other"); }), KVDB_HEADERCORRUPT);
  // A name running past the block.
  image = LockFileImage(10, {"Items"});
  image[8] = char(200);
  WriteBytes(LockPath(), image);
  EXPECT_EQ(RaisedCode([&] { fb_->Locks()->FindTableSlot("Other"); }), KVDB_HEADERCORRUPT);
}

TEST_F(LockFileTest, ReadOnlyLockFileSwitchesLockingOff) {
  fa_->Locks()->FindTableSlot("Items");
  a_.reset();
  b_.reset();
  const std::string before = ReadBytes(LockPath());
  ASSERT_EQ(chmod(LockPath().c_str(), 0444), 0);

  TDataSession s1(GetEngine()), s2(GetEngine());
  TDataDirectory* f1 = s1.OpenDirectory("Test", dir_.path());
  TDataDirectory* f2 = s2.OpenDirectory("Test", dir_.path());
  EXPECT_TRUE(f1->Locks()->LockingOff());
  EXPECT_TRUE(f1->ReadOnly());
  // Every lock succeeds at once, even ones that would collide.
  TDataTableLocks* t1 = f1->Locks()->FindTableSlot("Items");
  TDataTableLocks* t2 = f2->Locks()->FindTableSlot("Items");
  EXPECT_TRUE(t1->WriteLock(true));
  EXPECT_TRUE(t2->WriteLock(true));
  f1->Locks()->LockTransaction();
  f2->Locks()->LockTransaction();
  f1->Locks()->UnlockTransaction();
  t1->WriteUnlock(true);
  t2->WriteUnlock(true);
  f1->Locks()->FindTableSlot("NewName");
  EXPECT_EQ(ReadBytes(LockPath()), before);
  chmod(LockPath().c_str(), 0644);
}

class LockConflictTest : public LockFileTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(LockConflictTest, BetweenTwoSessions) {
  const ConflictCase& c = GetParam();
  TDataTableLocks* sa = fa_->Locks()->FindTableSlot("Items");
  TDataTableLocks* sb = fb_->Locks()->FindTableSlot("Items");
  Take(fa_->Locks(), sa, c.held);
  EXPECT_EQ(RaisedCode([&] { Take(fb_->Locks(), sb, c.wanted); }), c.code);
  if (c.code != 0) {
    // A refused lock leaves nothing behind, not even a transaction byte.
    EXPECT_EQ(sb->HeldFlags(), 0);
    Release(fa_->Locks(), sa, c.held);
    EXPECT_EQ(RaisedCode([&] { Take(fb_->Locks(), sb, c.wanted); }), 0);
    Release(fb_->Locks(), sb, c.wanted);
  } else {
    Release(fb_->Locks(), sb, c.wanted);
    Release(fa_->Locks(), sa, c.held);
  }
  EXPECT_EQ(sa->HeldFlags(), 0);
  EXPECT_EQ(sb->HeldFlags(), 0);
}

// One case per kind of lock held by the other process; the in-process table
// above covers the combinations.
const ConflictCase kProcessConflicts[] = {
    {"ReaderKeepsWriterOut", Lock::kRead, Lock::kWrite, KVDB_WRITELOCK},
    {"WriterKeepsReaderOut", Lock::kWrite, Lock::kRead, KVDB_READLOCK},
    {"TransactionByteIsExclusive", Lock::kSlotTrans, Lock::kSlotTrans, KVDB_TRANSLOCK},
    {"DatabaseTransactionKeepsPlainWriterOut", Lock::kDatabaseTrans, Lock::kWrite, KVDB_WRITELOCK},
    {"AllTablesWriteKeepsReaderOut", Lock::kAllTablesWrite, Lock::kRead, KVDB_READLOCK},
};

class ProcessLockConflictTest : public LockConflictTest {};

TEST_P(ProcessLockConflictTest, BetweenTwoProcesses) {
  const ConflictCase& c = GetParam();
  fa_->Locks()->FindTableSlot("Items");
  ScriptChild child(dir_.path(), std::string("folder;slot Items;") + ScriptWord(c.held) + ";ready;wait");
  ASSERT_EQ(child.ReadLine(), "R");
  TDataTableLocks* sa = fa_->Locks()->FindTableSlot("Items");
  EXPECT_EQ(RaisedCode([&] { Take(fa_->Locks(), sa, c.wanted); }), c.code);
  if (c.code == 0) Release(fa_->Locks(), sa, c.wanted);
  child.Go();
  EXPECT_EQ(child.Wait(), 0);
  // The child's locks ended with it.
  EXPECT_EQ(RaisedCode([&] { Take(fa_->Locks(), sa, c.wanted); }), 0);
  Release(fa_->Locks(), sa, c.wanted);
}

INSTANTIATE_TEST_SUITE_P(Locks, LockConflictTest, ::testing::ValuesIn(kConflicts),
                         [](const ::testing::TestParamInfo<ConflictCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Locks, ProcessLockConflictTest, ::testing::ValuesIn(kProcessConflicts),
                         [](const ::testing::TestParamInfo<ConflictCase>& info) { return info.param.name; });

TEST_F(LockFileTest, WriterGivesUpAfterTheConfiguredRetries) {
  EngineSettings& s = GetEngine()->MutableSettings();
  s.TableWriteLockRetryCount = 5;
  s.TableWriteLockWaitTime = 20;
  TDataTableLocks* sa = fa_->Locks()->FindTableSlot("Items");
  TDataTableLocks* sb = fb_->Locks()->FindTableSlot("Items");
  sa->ReadLock();
  auto start = Clock::now();
  EXPECT_EQ(RaisedCode([&] { sb->WriteLock(true); }), KVDB_WRITELOCK);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(waited, 5 * 20 - 5);  // five sleeps between six tries
  EXPECT_LT(waited, 2000);
  sa->ReadUnlock();
}

TEST_F(LockFileTest, RetryCountsAboveSixteenBitsAreKept) {
  // 65538 tries would be 2 in a 16-bit count: the writer would give up long
  // before the reader lets go.
  EngineSettings& s = GetEngine()->MutableSettings();
  s.TableWriteLockRetryCount = 65538;
  s.TableWriteLockWaitTime = 1;
  TDataTableLocks* sa = fa_->Locks()->FindTableSlot("Items");
  TDataTableLocks* sb = fb_->Locks()->FindTableSlot("Items");
  sa->ReadLock();
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sa->ReadUnlock();
  });
  EXPECT_EQ(RaisedCode([&] { sb->WriteLock(true); }), 0);
  reader.join();
  sb->WriteUnlock(true);
}

// A writer that waits for a transaction goes before the next transaction of
// the session that just ended one, however quickly that one starts again;
// also when, as it began to wait, another process testing for waiting
// writers held their whole region and the writer could not mark itself.
TEST_F(LockFileTest, AWaitingWriterGoesBeforeTheNextTransaction) {
  EngineSettings& s = GetEngine()->MutableSettings();
  s.TableWriteLockRetryCount = s.TableTransLockRetryCount = 2000;
  s.TableWriteLockWaitTime = s.TableTransLockWaitTime = 3;
  TDataTableLocks* sb = fb_->Locks()->FindTableSlot("Items");
  for (const bool region_held : {false, true}) {
    SCOPED_TRACE(region_held ? "the region held by a tester" : "the region free");
    // The tester: an open of its own, as another process's would be.
    const int tester = open(LockPath().c_str(), O_RDWR);
    ASSERT_GE(tester, 0);
    struct flock fl = WaitingWritersLock();
    if (region_held) ASSERT_EQ(fcntl(tester, F_OFD_SETLK, &fl), 0);
    fa_->Locks()->LockTransaction();
    std::mutex m;
    std::vector<std::string> order;
    std::thread writer([&] {
      if (RaisedCode([&] { sb->WriteLock(true); }) != 0) return;
      {
        std::lock_guard<std::mutex> g(m);
        order.push_back("writer");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sb->WriteUnlock(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer waits
    fl.l_type = F_UNLCK;
    EXPECT_EQ(fcntl(tester, F_OFD_SETLK, &fl), 0);
    close(tester);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fa_->Locks()->UnlockTransaction();
    fa_->Locks()->LockTransaction();
    {
      std::lock_guard<std::mutex> g(m);
      order.push_back("transaction");
    }
    fa_->Locks()->UnlockTransaction();
    writer.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "transaction"}));
  }
}

// A writer waiting behind a change of another session of its process sets
// no waiting writer's mark: no transaction holds the byte, and the change's
// end hands it on. Once a transaction takes the byte before it, the writer
// marks itself and goes before that session's next transaction.
TEST_F(LockFileTest, AWriterMarksItselfOnlyOnceATransactionIsInItsWay) {
  EngineSettings& s = GetEngine()->MutableSettings();
  s.TableWriteLockRetryCount = s.TableTransLockRetryCount = 2000;
  s.TableWriteLockWaitTime = s.TableTransLockWaitTime = 3;
  auto c = std::make_unique<TDataSession>(GetEngine());
  TDataTableLocks* sa = fa_->Locks()->FindTableSlot("Items");
  TDataTableLocks* sb = fb_->Locks()->FindTableSlot("Items");
  TDataTableLocks* sc = c->OpenDirectory("Test", dir_.path())->Locks()->FindTableSlot("Items");
  // Whether a writer's mark stands, seen as another process sees it.
  auto marked = [&] {
    const int probe = open(LockPath().c_str(), O_RDWR);
    struct flock fl = WaitingWritersLock();
    const bool taken = fcntl(probe, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(probe);
    return taken;
  };
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> g(m);
    order.push_back(what);
  };
  sa->WriteLock(true);
  // The transaction comes first and the writer second, both behind the change.
  std::atomic<pid_t> transaction_tid{0}, writer_tid{0};
  std::thread transaction([&] {
    transaction_tid.store(gettid());
    if (RaisedCode([&] { sc->LockTransaction(); }) != 0) return;
    note("transaction");
  });
  WaitUntilAsleep(transaction_tid);
  std::thread writer([&] {
    writer_tid.store(gettid());
    if (RaisedCode([&] { sb->WriteLock(true); }) != 0) return;
    note("writer");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sb->WriteUnlock(true);
  });
  WaitUntilAsleep(writer_tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(marked());
  sa->WriteUnlock(true);
  transaction.join();
  EXPECT_TRUE(WaitUntil(marked));
  sc->UnlockTransaction();
  sc->LockTransaction();
  note("next transaction");
  sc->UnlockTransaction();
  writer.join();
  EXPECT_FALSE(marked());
  EXPECT_EQ(order, (std::vector<std::string>{"transaction", "writer", "next transaction"}));
}

// Writers of one process that wait for a table another session of the
// process holds take it in the order they came: each sleeps until the one
// before it lets go, instead of waking at every wait time to try and going
// to the back of the queue. So too when a transaction of the process came
// first and takes the table's byte between: the writers behind it, woken to
// mark themselves as waiting for a transaction, keep their places.
TEST_F(LockFileTest, WritersOfOneProcessTakeTheTableInTheOrderTheyCame) {
  EngineSettings& s = GetEngine()->MutableSettings();
  s.TableWriteLockRetryCount = s.TableTransLockRetryCount = 5000;
  s.TableWriteLockWaitTime = s.TableTransLockWaitTime = 3;
  constexpr int kWriters = 4;
  constexpr int kTransaction = -1;
  for (const bool transaction_first : {false, true}) {
    SCOPED_TRACE(transaction_first ? "a transaction first" : "writers alone");
    std::vector<std::unique_ptr<TDataSession>> sessions;
    std::vector<TDataTableLocks*> slots;
    for (int i = 0; i <= kWriters; ++i) {
      sessions.push_back(std::make_unique<TDataSession>(GetEngine()));
      slots.push_back(sessions.back()->OpenDirectory("Test", dir_.path())->Locks()->FindTableSlot("Items"));
    }
    TDataTableLocks* transaction = slots.back();
    TDataTableLocks* holder = fa_->Locks()->FindTableSlot("Items");
    holder->WriteLock(true);
    std::mutex m;
    std::vector<int> order;
    auto note = [&](int who) {
      std::lock_guard<std::mutex> g(m);
      order.push_back(who);
    };
    std::vector<std::thread> threads;
    // Each comes once the one before it runs and had the time to wait: a
    // thread the system starts late would come out of turn.
    std::atomic<int> running{0};
    std::atomic<pid_t> last_tid{0};
    auto come_next = [&] {
      const int before = int(threads.size());
      while (running.load() < before) std::this_thread::yield();
      WaitUntilAsleep(last_tid);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    if (transaction_first) {
      threads.emplace_back([&] {
        last_tid.store(gettid());
        running.fetch_add(1);
        if (RaisedCode([&] { transaction->LockTransaction(); }) != 0) return;
        note(kTransaction);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        transaction->UnlockTransaction();
      });
      come_next();
    }
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        last_tid.store(gettid());
        running.fetch_add(1);
        if (RaisedCode([&] { slots[size_t(i)]->WriteLock(true); }) != 0) return;
        note(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        slots[size_t(i)]->WriteUnlock(true);
      });
      // Each waits before the next comes; all of it well inside the time a
      // waiter of this process sleeps while the holder keeps the table.
      come_next();
    }
    holder->WriteUnlock(true);
    for (std::thread& t : threads) t.join();
    std::vector<int> expected{0, 1, 2, 3};
    if (transaction_first) expected.insert(expected.begin(), kTransaction);
    EXPECT_EQ(order, expected);
  }
}

// A writer of this process that waits for the table's readers to leave
// holds back the readers that come after it, for a moment at most, so that
// a stream of short reads does not keep it (and every writer queued behind
// it) waiting. A session that holds a lock of the folder already is never
// held back: the writer may be waiting for it.
TEST_F(LockFileTest, AWriterWaitingForReadersHoldsNewReadersBackForAMoment) {
  EngineSettings& s = GetEngine()->MutableSettings();
  s.TableReadLockRetryCount = s.TableWriteLockRetryCount = s.TableTransLockRetryCount = 5000;
  s.TableReadLockWaitTime = s.TableWriteLockWaitTime = s.TableTransLockWaitTime = 3;
  TDataSession c(GetEngine()), d(GetEngine());
  TDataTableLocks* sa = fa_->Locks()->FindTableSlot("Items");
  TDataTableLocks* sb = fb_->Locks()->FindTableSlot("Items");
  TDataTableLocks* sc = c.OpenDirectory("Test", dir_.path())->Locks()->FindTableSlot("Items");
  TDataDirectoryLocks* dl = d.OpenDirectory("Test", dir_.path())->Locks();
  TDataTableLocks* sd = dl->FindTableSlot("Items");
  TDataTableLocks* sd_other = dl->FindTableSlot("Other");
  auto micros = [](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
  };
  // The fastest of a few takes, so that a thread that lost the processor
  // does not count as held back.
  auto fastest_read = [&](TDataTableLocks* slot) {
    int64_t best = INT64_MAX;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      slot->ReadLock();
      best = std::min<int64_t>(best, micros(start));
      slot->ReadUnlock();
    }
    return best;
  };
  const int64_t unhindered = fastest_read(sc);

  sa->ReadLock();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    if (RaisedCode([&] { sb->WriteLock(true); }) != 0) return;
    written = true;
    sb->WriteUnlock(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer waits for A

  EXPECT_GE(fastest_read(sc), std::max<int64_t>(unhindered, 800));
  sd_other->ReadLock();
  EXPECT_LT(fastest_read(sd), 800);
  sd_other->ReadUnlock();
  // Held back for a moment, not for the writer's whole wait.
  const auto start = Clock::now();
  sc->ReadLock();
  EXPECT_LT(micros(start), 500000);
  EXPECT_FALSE(written);

  sc->ReadUnlock();
  sa->ReadUnlock();
  writer.join();
  EXPECT_TRUE(written);
  // With the writer gone nobody is held back.
  EXPECT_LT(fastest_read(sc), 800);
}

TEST_F(LockFileTest, LockFileWriterWaitsForItsReader) {
  fa_->Locks()->ReadLockFile();
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fa_->Locks()->ReadUnlockFile();
  });
  auto start = Clock::now();
  fb_->Locks()->WriteLockFile();
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 40);
  reader.join();
  // Readers wait for the writer in turn.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fb_->Locks()->WriteUnlockFile();
  });
  fa_->Locks()->ReadLockFile();
  writer.join();
  fa_->Locks()->ReadUnlockFile();
}

TEST_F(LockFileTest, SlotHoldingItsTransactionByteTakesNoReadLock) {
  TDataTableLocks* sa = fa_->Locks()->FindTableSlot("Items");
  TDataTableLocks* sb = fb_->Locks()->FindTableSlot("Items");
  EXPECT_TRUE(sa->LockTransaction());
  EXPECT_FALSE(sa->LockTransaction());
  EXPECT_FALSE(sa->ReadLock());
  EXPECT_EQ(sa->HeldFlags(), TDataTableLocks::kTransactionHeld);
  // Nothing of the region is held, so a writer without the byte gets in.
  EXPECT_EQ(RaisedCode([&] { sb->WriteLock(false); }), 0);
  sb->WriteUnlock(false);
  sa->UnlockTransaction();
}

TEST_F(LockFileTest, WriteLockOverOwnReadLockKeepsTheReaderAfterwards) {
  TDataTableLocks* sa = fa_->Locks()->FindTableSlot("Items");
  TDataTableLocks* sb = fb_->Locks()->FindTableSlot("Items");
  EXPECT_TRUE(sa->ReadLock());
  EXPECT_TRUE(sa->WriteLock(true));
  EXPECT_TRUE(sa->HoldsWrite());
  EXPECT_EQ(RaisedCode([&] { sb->ReadLock(); }), KVDB_READLOCK);
  sa->WriteUnlock(true);
  EXPECT_EQ(sa->HeldFlags(), TDataTableLocks::kReadHeld);
  EXPECT_EQ(RaisedCode([&] { sb->WriteLock(true); }), KVDB_WRITELOCK);
  sa->ReadUnlock();
  EXPECT_EQ(RaisedCode([&] { sb->WriteLock(true); }), 0);
  sb->WriteUnlock(true);
}

// A read byte taken ahead keeps writers out like a read lock; the ReadLock
// that follows takes it over (one byte, released by one ReadUnlock), and one
// that never came gives it back through DropReadAhead.
TEST_F(LockFileTest, AReadByteTakenAheadIsAReadLockOnceTakenOver) {
  TDataTableLocks* sa = fa_->Locks()->FindTableSlot("Items");
  TDataTableLocks* sb = fb_->Locks()->FindTableSlot("Items");
  for (const bool taken_over : {true, false}) {
    SCOPED_TRACE(taken_over ? "taken over" : "dropped");
    EXPECT_TRUE(sa->TakeReadAhead());
    EXPECT_FALSE(sa->TakeReadAhead());
    EXPECT_TRUE(sa->HoldsReadAhead());
    EXPECT_EQ(sa->HeldFlags(), 0);
    EXPECT_EQ(RaisedCode([&] { sb->WriteLock(true); }), KVDB_WRITELOCK);
    if (taken_over) {
      EXPECT_TRUE(sa->ReadLock());
      EXPECT_FALSE(sa->HoldsReadAhead());
      EXPECT_EQ(sa->HeldFlags(), TDataTableLocks::kReadHeld);
      sa->DropReadAhead();  // nothing left to drop: the reader stays
      EXPECT_EQ(RaisedCode([&] { sb->WriteLock(true); }), KVDB_WRITELOCK);
      sa->ReadUnlock();
    } else {
      sa->DropReadAhead();
      EXPECT_FALSE(sa->HoldsReadAhead());
    }
    EXPECT_EQ(RaisedCode([&] { sb->WriteLock(true); }), 0);
    sb->WriteUnlock(true);
  }
  // A slot that holds a lock already takes nothing ahead.
  EXPECT_TRUE(sa->ReadLock());
  EXPECT_FALSE(sa->TakeReadAhead());
  sa->ReadUnlock();
}

// Read bytes given back while a deferral is open stay taken until it ends,
// and then all go back together; a lock of the folder that lies between
// them (another slot's read byte, a write lock) stays taken.
TEST_F(LockFileTest, DeferredReadUnlocksGoBackTogetherAndKeepWhatLiesBetween) {
  const char* names[] = {"First", "Middle", "Last"};
  std::vector<TDataTableLocks*> sa, sb;
  for (const char* name : names) {
    sa.push_back(fa_->Locks()->FindTableSlot(name));
    sb.push_back(fb_->Locks()->FindTableSlot(name));
  }
  auto writable_by_b = [&](size_t i) {
    if (RaisedCode([&] { sb[i]->WriteLock(true); }) != 0) return false;
    sb[i]->WriteUnlock(true);
    return true;
  };
  const struct {
    const char* what;
    bool middle_read;   // the middle slot's read byte stays taken
    bool middle_write;  // the middle slot's write lock stays taken
  } cases[] = {
      {"nothing between", false, false},
      {"a read byte between", true, false},
      {"a write lock between", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (TDataTableLocks* s : sa) EXPECT_TRUE(s->ReadLock());
    if (c.middle_write) EXPECT_TRUE(sa[1]->WriteLock(true));
    ASSERT_TRUE(fa_->Locks()->BeginDeferredReadUnlocks());
    EXPECT_FALSE(fa_->Locks()->BeginDeferredReadUnlocks()) << "one deferral at a time";
    sa[0]->ReadUnlock();
    sa[2]->ReadUnlock();
    if (!c.middle_read) sa[1]->ReadUnlock();
    EXPECT_EQ(sa[0]->HeldFlags(), 0);
    EXPECT_FALSE(writable_by_b(0)) << "still taken while the deferral is open";
    EXPECT_FALSE(writable_by_b(2));
    fa_->Locks()->EndDeferredReadUnlocks();
    EXPECT_FALSE(fa_->Locks()->DefersReadUnlocks());
    EXPECT_TRUE(writable_by_b(0));
    EXPECT_TRUE(writable_by_b(2));
    EXPECT_EQ(writable_by_b(1), !c.middle_read && !c.middle_write);
    if (c.middle_write) sa[1]->WriteUnlock(true);
    sa[1]->ReadUnlock();
    EXPECT_EQ(sa[1]->HeldFlags(), 0);
    EXPECT_TRUE(writable_by_b(1));
  }
}

TEST_F(LockFileTest, FailedWriteLockKeepsATransactionByteHeldBefore) {
  TDataTableLocks* sa = fa_->Locks()->FindTableSlot("Items");
  TDataTableLocks* sb = fb_->Locks()->FindTableSlot("Items");
  sb->ReadLock();
  sa->LockTransaction();
  EXPECT_EQ(RaisedCode([&] { sa->WriteLock(true); }), KVDB_WRITELOCK);
  EXPECT_EQ(sa->HeldFlags(), TDataTableLocks::kTransactionHeld);
  EXPECT_EQ(RaisedCode([&] { sb->LockTransaction(); }), KVDB_TRANSLOCK);
  sb->ReadUnlock();
  sa->UnlockTransaction();
}

TEST_F(LockFileTest, NamesAreWalkedByTheirStoredLengths) {
  TDataDirectoryLocks* la = fa_->Locks();
  la->FindTableSlot("a");
  la->FindTableSlot("bb");
  // Another writer left a list whose names differ in length from the ones
  // this session holds; slots keep their names and the new name is read whole.
  WriteBytes(LockPath(), LockFileImage(40, {"xyz", "q", "newtable"}));
  EXPECT_EQ(la->FindTableSlot("newtable")->SlotNumber(), 3u);
  EXPECT_EQ(la->Slot(0)->GetName(), "a");
  EXPECT_EQ(la->Slot(1)->GetName(), "bb");
}

TEST_F(LockFileTest, AClosedFolderGivesBackWhatItStillHeld) {
  // Sessions of one process share the lock file's object, so locks left
  // behind by a folder would keep everyone else out until the process ends.
  fa_->Locks()->FindTableSlot("One")->ReadLock();
  fa_->Locks()->FindTableSlot("Two")->WriteLock(true);
  fa_->Locks()->FindTableSlot("Three")->LockTransaction();
  a_.reset();
  TDataDirectoryLocks* lb = fb_->Locks();
  EXPECT_EQ(RaisedCode([&] { lb->LockTransaction(); }), 0);
  EXPECT_EQ(RaisedCode([&] { lb->WriteLockAll(); }), 0);
  lb->WriteUnlockAll();
  lb->UnlockTransaction();

  // The folder-wide locks as well.
  {
    TDataSession c(GetEngine());
    TDataDirectoryLocks* lc = c.OpenDirectory("Test", dir_.path())->Locks();
    lc->LockTransaction();
    lc->WriteLockAll();
  }
  EXPECT_EQ(RaisedCode([&] { lb->LockTransaction(); }), 0);
  EXPECT_EQ(RaisedCode([&] { lb->WriteLockAll(); }), 0);
  lb->WriteUnlockAll();
  lb->UnlockTransaction();
}

TEST_F(LockFileTest, FolderWideLocksMarkEverySlot) {
  TDataTableLocks* one = fa_->Locks()->FindTableSlot("One");
  TDataTableLocks* two = fa_->Locks()->FindTableSlot("Two");
  fa_->Locks()->LockTransaction();
  EXPECT_TRUE(one->HoldsTransaction());
  EXPECT_TRUE(two->HoldsTransaction());
  fa_->Locks()->WriteLockAll();
  EXPECT_TRUE(one->HoldsWrite());
  EXPECT_FALSE(two->ReadLock());
  fa_->Locks()->WriteUnlockAll();
  fa_->Locks()->UnlockTransaction();
  EXPECT_EQ(one->HeldFlags(), 0);
  EXPECT_EQ(two->HeldFlags(), 0);
}

// ---------------------------------------------------------------------------
// The second process of the tests above and of the open table tests: runs the
// script it is given and reports through a pipe. Skipped in a normal run.

void WriteLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  if (write(fd, l.data(), l.size()) < 0) {
  }
}

TEST(LockFileChild, RunScript) {
  const char* script = std::getenv(test::kScriptVar);
  if (script == nullptr) GTEST_SKIP() << "runs only as the second process of a lock test";
  const std::string folder_path = std::getenv(test::kFolderVar);
  const int in = std::atoi(std::getenv(test::kInVar));
  const int out = std::atoi(std::getenv(test::kOutVar));
  ShortLockRetries short_retries;

  auto session = std::make_unique<TDataSession>(GetEngine());
  session->SetLockRetryCount(1);
  session->SetLockWaitTime(1);
  TDataDirectory* folder = nullptr;
  TDataTableLocks* slot = nullptr;
  TDataTable* table = nullptr;
  std::stringstream steps(script);
  std::string step;
  try {
    while (std::getline(steps, step, ';')) {
      std::istringstream words(step);
      std::string op, arg, arg2;
      words >> op >> arg >> arg2;
      if (op == "folder")
        folder = session->OpenDirectory("Test", folder_path);
      else if (op == "patient") {
        EngineSettings& s = GetEngine()->MutableSettings();
        s.TableReadLockRetryCount = s.TableWriteLockRetryCount = s.TableTransLockRetryCount = 1000000;
      } else if (op == "password")
        session->AddPassword(arg);
      else if (op == "slot")
        slot = folder->Locks()->FindTableSlot(arg);
      else if (op == "rl")
        slot->ReadLock();
      else if (op == "wl")
        slot->WriteLock(true);
      else if (op == "wln")
        slot->WriteLock(false);
      else if (op == "tl")
        slot->LockTransaction();
      else if (op == "dtl")
        folder->Locks()->LockTransaction();
      else if (op == "all")
        folder->Locks()->WriteLockAll();
      else if (op == "open")
        table = folder->OpenTable(arg, arg);
      else if (op == "rec") {
        table->LockRecord(uint32_t(std::stoul(arg)));
        table->ReadUnlock();
      } else if (op == "tryrec") {
        // "1" when the record lock could be taken (and is given back), else "0".
        bool taken = true;
        try {
          table->LockRecord(uint32_t(std::stoul(arg)));
          table->ReadUnlock();
        } catch (const EKVDBEngineError& e) {
          if (e.ErrorCode() != KVDB_RECLOCKFAILED) throw;
          taken = false;
        }
        if (taken) table->UnlockRecord(uint32_t(std::stoul(arg)));
        WriteLine(out, taken ? "1" : "0");
      } else if (op == "table")
        table->LockTable();
      else if (op == "sem")
        WriteLine(out, table->LockSemaphore(uint32_t(std::stoul(arg))) ? "1" : "0");
      else if (op == "begin")
        folder->StartTransaction(false, arg.empty() ? std::vector<std::string>{} : std::vector<std::string>{arg});
      else if (op == "commit")
        folder->Commit(true, true);
      else if (op == "rollback")
        folder->Rollback();
      else if (op == "append")
        test::AppendRecord(table, std::stoi(arg), std::stoi(arg2));
      else if (op == "bump") {
        for (int i = 0; i < std::stoi(arg2); ++i) test::BumpCount(table, uint32_t(std::stoul(arg)));
      } else if (op == "set")
        test::SetCount(table, uint32_t(std::stoul(arg)), std::stoi(arg2));
      else if (op == "counts") {
        std::string line;
        for (int32_t c : test::ReadCounts(table)) line += std::to_string(c) + ",";
        WriteLine(out, line);
      } else if (op == "ready")
        WriteLine(out, "R");
      else if (op == "wait") {
        char c;
        if (read(in, &c, 1) != 1) break;
      } else if (!op.empty()) {
        WriteLine(out, "unknown " + op);
        _exit(4);
      }
    }
  } catch (const EKVDBEngineError& e) {
    WriteLine(out, "E" + std::to_string(e.ErrorCode()));
    _exit(3);
  }
  session.reset();
  _exit(0);
}

}  // namespace
}  // namespace kvdb

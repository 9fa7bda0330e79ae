// The engine object: settings, the lock layout, start and stop, sessions,
// custom functions, record hooks and server events.
#include "engine/core/data_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/md5.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

TEST(DataEngineSettings, Defaults) {
  // The engine is not started, so these are the values that construction alone leaves behind.
  // Applications that set nothing run with them, and the extensions decide which files are found
  // on disk.
  TDataEngine engine;
  const EngineSettings& s = engine.Settings();
  EXPECT_FALSE(s.LargeFileSupport);
  EXPECT_EQ(s.LockFileName, "kvdb.lck");
  EXPECT_EQ(s.MaxTableDataBufferSize, 32768u);
  EXPECT_EQ(s.MaxTableDataBufferCount, 8192u);
  EXPECT_EQ(s.MaxTableIndexBufferSize, 65536u);
  EXPECT_EQ(s.MaxTableIndexBufferCount, 8192u);
  EXPECT_EQ(s.MaxTableBlobBufferSize, 32768u);
  EXPECT_EQ(s.MaxTableBlobBufferCount, 8192u);
  // Pointers to the settings paired with the expected texts, so one loop covers them. The
  // temporary tables share their extensions with the ordinary ones.
  const std::pair<const std::string*, const char*> extensions[] = {
      {&s.TableDataExtension, ".dat"},        {&s.TableIndexExtension, ".idx"},
      {&s.TableBlobExtension, ".blb"},        {&s.TableDataBackupExtension, ".dbk"},
      {&s.TableIndexBackupExtension, ".kvb"}, {&s.TableBlobBackupExtension, ".bbk"},
      {&s.TableDataUpgradeExtension, ".dup"}, {&s.TableIndexUpgradeExtension, ".iup"},
      {&s.TableBlobUpgradeExtension, ".bup"}, {&s.TableDataTempExtension, ".dat"},
      {&s.TableIndexTempExtension, ".idx"},   {&s.TableBlobTempExtension, ".blb"},
  };
  for (const auto& [value, expected] : extensions) EXPECT_EQ(*value, expected);
  EXPECT_FALSE(s.CreateTempTablesInDatabase);
  EXPECT_EQ(s.TableFilterIndexThreshhold, 1);
  EXPECT_EQ(s.TableReadLockWaitTime, 3);
  EXPECT_EQ(s.TableWriteLockWaitTime, 3);
  EXPECT_EQ(s.TableTransLockWaitTime, 3);
  EXPECT_EQ(s.TableMaxReadLockCount, 100);
  EXPECT_FALSE(engine.ServerMode());
  EXPECT_FALSE(engine.Active());
  EXPECT_EQ(engine.EngineSignature().size(), 10u);
  // The digest must match the signature from construction on, not only after SetEngineSignature
  // has been called.
  EXPECT_EQ(engine.SignatureDigest(), MD5String(engine.EngineSignature()));
}

TEST(DataEngineSettings, LockRetryCountsAreReallyUnsigned32768) {
  // Kept 32-bit unsigned: a signed 16-bit 32768 wraps to -32768 and a retry
  // loop counting up to it would never try once.
  EngineSettings s;
  static_assert(std::is_unsigned_v<decltype(s.TableReadLockRetryCount)>);
  static_assert(sizeof(s.TableReadLockRetryCount) >= 4);
  // Runs the kind of loop the retry counts are used in, for the read, write and transaction lock
  // counts alike, and counts the passes instead of trusting the value alone.
  for (uint32_t count : {s.TableReadLockRetryCount, s.TableWriteLockRetryCount, s.TableTransLockRetryCount}) {
    EXPECT_EQ(count, 32768u);
    uint32_t tries = 0;
    for (uint32_t i = 0; i < count; ++i) ++tries;
    EXPECT_EQ(tries, 32768u);
  }
}

TEST(DataEngineSettings, SignatureAndItsDigest) {
  TDataEngine engine;
  engine.SetEngineSignature("Other sign");
  EXPECT_EQ(engine.EngineSignature(), "Other sign");
  EXPECT_EQ(engine.SignatureDigest(), MD5String("Other sign"));
  // A signature of 300 characters is cut to 255 without an error.
  engine.SetEngineSignature(std::string(300, 's'));
  EXPECT_EQ(engine.EngineSignature().size(), 255u);
}

TEST(LockLayout, SmallFiles) {
  // constexpr makes the compiler work the layout out, so LockLayout::For has to stay usable in
  // constant expressions.
  constexpr LockLayout l = LockLayout::For(false);
  EXPECT_EQ(l.lock_top, 4294967295ull);
  EXPECT_EQ(l.max_file_size, 4000000000ull);
  EXPECT_EQ(l.max_record_count, 200000000u);
  EXPECT_EQ(l.transaction_base, 0xFFFF0000ull);
  // 0x1000 below transaction_base, which leaves room for 4096 transaction bytes, one for each
  // table slot.
  EXPECT_EQ(l.table_base, 0xFFFEF000ull);
  // lock_top less the 200000000 record bytes: 0xFFFFFFFF - 0x0BEBC200 = 0xF4143DFF. Raising the
  // record count therefore moves the semaphores down as well.
  EXPECT_EQ(l.semaphore_base, 0xF4143DFFull);
  // Numbers count from 1 and downwards from the top, so record 1 takes lock_top - 1 and semaphore
  // 1 takes semaphore_base - 1.
  EXPECT_EQ(l.RecordByte(1), 4294967294ull);
  EXPECT_EQ(l.SemaphoreByte(1), 4094967294ull);
  // Table regions are 65535 bytes long and also stack downwards: 0xFFFEF000 - 0xFFFF = 0xFFFDF001.
  EXPECT_EQ(l.TableRegion(1).start, 4294832129ull);  // 0xFFFDF001
  EXPECT_EQ(l.TableRegion(1).length, 65535u);
  EXPECT_EQ(l.DirectoryRegion(), (LockRange{0xFFFF0000ull, 65535}));
  EXPECT_EQ(l.TransactionByte(1), 0xFFFEFFFFull);
  EXPECT_EQ(l.AllTransactionsRegion(), (LockRange{0xFFFEF000ull, 4096}));
  // Spans the regions of all 4096 slots: 4096 * 65535 = 268431360 bytes, ending where the
  // transaction bytes begin.
  EXPECT_EQ(l.AllTablesWriteRegion(), (LockRange{0xFFFEF000ull - 268431360ull, 268431360ull}));
  EXPECT_EQ(l.AllRecordsRegion(), (LockRange{4294967295ull - 200000000ull, 200000000ull}));
}

TEST(LockLayout, LargeFiles) {
  // The same arithmetic from a top of 2^63 - 1 and with 1000000000 records, so semaphore_base is
  // that top less 0x3B9ACA00. Processes that share files must agree on these numbers, or their
  // locks would not meet.
  constexpr LockLayout l = LockLayout::For(true);
  EXPECT_EQ(l.lock_top, 9223372036854775807ull);
  EXPECT_EQ(l.max_file_size, 128000000000ull);
  EXPECT_EQ(l.max_record_count, 1000000000u);
  EXPECT_EQ(l.transaction_base, 0x7FFFFFFFFFFF0000ull);
  EXPECT_EQ(l.table_base, 0x7FFFFFFFFFFEF000ull);
  EXPECT_EQ(l.semaphore_base, 0x7FFFFFFFC46535FFull);
  EXPECT_EQ(l.RecordByte(1), 9223372036854775806ull);
  EXPECT_EQ(l.SemaphoreByte(1), 9223372035854775806ull);
}

TEST(LockLayout, RegionsNeverMeetEachOtherOrData) {
  for (bool large : {false, true}) {
    SCOPED_TRACE(large);
    const LockLayout l = LockLayout::For(large);
    // Lock file: directory region on top, then the transaction bytes, then the
    // table regions from slot 1 down to slot 4096, each below the one before.
    EXPECT_EQ(l.DirectoryRegion().start + l.DirectoryRegion().length, l.lock_top);
    EXPECT_EQ(l.TransactionByte(1), l.DirectoryRegion().start - 1);
    // Transaction bytes run downwards too, so the one of the last slot is the lowest and starts
    // the region that covers them together.
    EXPECT_EQ(l.AllTransactionsRegion().start, l.TransactionByte(kLockTableSlots));
    EXPECT_EQ(l.TableRegion(1).start + l.TableRegion(1).length, l.AllTransactionsRegion().start);
    EXPECT_EQ(l.TableRegion(2).start + l.TableRegion(2).length, l.TableRegion(1).start);
    EXPECT_EQ(l.TableRegion(kLockTableSlots).start, l.AllTablesWriteRegion().start);
    // Lock bytes lie past the largest offset a file may reach, so locking them does not lock
    // stored data. A larger max_file_size would have to keep this gap.
    EXPECT_GT(l.AllTablesWriteRegion().start, l.max_file_size);
    // Data file: record bytes fill the all-records region; semaphores lie just below it.
    EXPECT_EQ(l.RecordByte(l.max_record_count), l.AllRecordsRegion().start);
    EXPECT_EQ(l.SemaphoreByte(1), l.AllRecordsRegion().start - 1);
    EXPECT_GT(l.SemaphoreByte(kLockSemaphoreCount), l.max_file_size);
  }
}

// A resource that records when the engine lets go of it.
struct RecordingResource : EngineResource {
  // The log is borrowed, and the destructor still writes to it. A test must therefore declare its
  // log before the engine, so that the engine is destroyed first.
  explicit RecordingResource(std::vector<std::string>* log) : log(log) {}
  ~RecordingResource() override { log->push_back("resource freed"); }
  void ReleaseOnStop() override { log->push_back("files released"); }
  std::vector<std::string>* log;
};

// Sessions for the engine's list: plain objects carrying a name and a log.
struct FakeSession {
  std::string name;
  std::vector<std::string>* log;
  bool application_access = false;
};
// The pointer is only a handle: it has to be cast back to FakeSession before use, since no
// TDataSession lives at that address. This works because the engine is given kFakeRoutines for
// whatever it does to a session.
TDataSession* AsSession(FakeSession* s) { return reinterpret_cast<TDataSession*>(s); }
FakeSession* AsFake(TDataSession* s) { return reinterpret_cast<FakeSession*>(s); }
const FakeSession* AsFake(const TDataSession* s) { return reinterpret_cast<const FakeSession*>(s); }

// The initializers are positional: free, deactivate, read the application mark, set the
// application mark. Swapping two of them would compile in part and misdirect the engine.
const SessionRoutines kFakeRoutines{
    [](TDataSession* s) {
      // Logged before the delete, because the name is read from the object that is about to go.
      AsFake(s)->log->push_back("free " + AsFake(s)->name);
      delete AsFake(s);
    },
    [](TDataSession* s) { AsFake(s)->log->push_back("deactivate " + AsFake(s)->name); },
    [](const TDataSession* s) { return AsFake(s)->application_access; },
    [](TDataSession* s, bool on) { AsFake(s)->application_access = on; },
};

// The new session belongs to the engine from here on and is freed through the first routine. Only
// UnregisterSession hands it back, and then the caller deletes it.
TDataSession* AddFake(TDataEngine& engine, const std::string& name, std::vector<std::string>* log) {
  return engine.RegisterSession(AsSession(new FakeSession{name, log}), kFakeRoutines);
}

TEST(DataEngineLifecycle, StartFixesLayoutFromLargeFileSupport) {
  TDataEngine engine;
  engine.Start("my.lck");
  EXPECT_TRUE(engine.Active());
  EXPECT_EQ(engine.Settings().LockFileName, "my.lck");
  EXPECT_EQ(engine.Layout().lock_top, 0xFFFFFFFFull);
  EXPECT_EQ(engine.MaxFileSize(), 4000000000ull);
  // Changed while the engine runs, this must not move the lock bytes under files already in use.
  // The layout stays at 0xFFFFFFFF until Stop and the next Start take the setting up.
  engine.MutableSettings().LargeFileSupport = true;
  engine.Start("again.lck");  // a running engine keeps its run
  EXPECT_EQ(engine.Settings().LockFileName, "my.lck");
  EXPECT_EQ(engine.Layout().lock_top, 0xFFFFFFFFull);
  engine.Stop();
  EXPECT_FALSE(engine.Active());
  engine.Start("kvdb.lck");
  EXPECT_EQ(engine.Layout().lock_top, 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(engine.MaxRecordCount(), 1000000000u);
  engine.Stop();
}

TEST(DataEngineLifecycle, StopReleasesFilesAfterSessionsLetGo) {
  std::vector<std::string> log;
  TDataEngine engine;
  engine.EnsureResource(EngineSlot::kPhysicalFiles, [&] { return std::make_unique<RecordingResource>(&log); });
  AddFake(engine, "one", &log);
  AddFake(engine, "two", &log);
  engine.Start("kvdb.lck");
  engine.Stop();
  // Sessions are deactivated last to first, and only then are the files released. Stop neither
  // frees the sessions nor destroys the resource, so the count is still 2 and no "resource freed"
  // is logged.
  EXPECT_EQ(log, (std::vector<std::string>{"deactivate two", "deactivate one", "files released"}));
  EXPECT_EQ(engine.SessionCount(), 2u);
}

TEST(DataEngineLifecycle, DestroyFreesSessionsBeforeTheirFiles) {
  std::vector<std::string> log;
  {
    // The inner scope destroys the engine while it is still running, before the log is checked.
    // Sessions are freed last to first and without a separate deactivate call, then the resource
    // is released and destroyed.
    TDataEngine engine;
    engine.EnsureResource(EngineSlot::kMemoryFiles, [&] { return std::make_unique<RecordingResource>(&log); });
    AddFake(engine, "one", &log);
    AddFake(engine, "two", &log);
    engine.Start("kvdb.lck");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"free two", "free one", "files released", "resource freed"}));
}

TEST(DataEngineLifecycle, EnsureResourceMakesOnce) {
  std::vector<std::string> log;
  TDataEngine engine;
  int made = 0;
  auto make = [&] {
    ++made;
    return std::make_unique<RecordingResource>(&log);
  };
  EngineResource& a = engine.EnsureResource(EngineSlot::kLocales, make);
  EngineResource& b = engine.EnsureResource(EngineSlot::kLocales, make);
  // The second call returns the object of the first and leaves the factory alone, so references
  // handed out earlier stay good. Other slots are unaffected: kPhysicalFiles is still empty.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(engine.Resource(EngineSlot::kLocales), &a);
  EXPECT_EQ(engine.Resource(EngineSlot::kPhysicalFiles), nullptr);
}

TEST(DataEngineSessions, RemoveFreeAndUnregister) {
  std::vector<std::string> log;
  TDataEngine engine;
  TDataSession* a = AddFake(engine, "a", &log);
  TDataSession* b = AddFake(engine, "b", &log);
  TDataSession* c = AddFake(engine, "c", &log);
  // Registering a session again returns it without a second entry. A double entry would later free
  // the same object twice.
  EXPECT_EQ(engine.RegisterSession(b, kFakeRoutines), b);  // listed once
  EXPECT_EQ(engine.Sessions(), (std::vector<TDataSession*>{a, b, c}));
  engine.RemoveSession(b);
  // Lives on the stack, so running the free routine on it would delete memory that did not come
  // from new. RemoveSession must look the pointer up before it frees anything.
  FakeSession stranger{"x", &log};
  engine.RemoveSession(AsSession(&stranger));  // unknown: ignored
  // Takes the session off the list without running its free routine, which is why the log below
  // has no "free c" and the test deletes it itself. The second call finds nothing and answers
  // false.
  EXPECT_TRUE(engine.UnregisterSession(c));
  EXPECT_FALSE(engine.UnregisterSession(c));
  delete AsFake(c);
  engine.FreeSessions();
  EXPECT_EQ(log, (std::vector<std::string>{"free b", "free a"}));
  EXPECT_EQ(engine.SessionCount(), 0u);
}

TEST(DataEngineSessions, AddSessionUsesTheInstalledFactory) {
  TDataEngine engine;
  // Whatever the session's own code installed is put back afterwards.
  static std::vector<std::string> log;
  TDataEngine::SessionFactory previous = TDataEngine::CurrentSessionFactory();
  TDataEngine::SetSessionFactory([](TDataEngine& e) { return AddFake(e, "made", &log); });
  TDataSession* s = engine.AddSession();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(AsFake(s)->name, "made");
  EXPECT_EQ(engine.SessionCount(), 1u);
  // The factory is shared by the engines of the process, so it is put back here for the tests that
  // run later.
  TDataEngine::SetSessionFactory(previous);
  engine.FreeSessions();
}

TEST(DataEngineFunctions, TableFromTheHandlerIsSearchedIgnoringCase) {
  TDataEngine engine;
  engine.SetFunctionListHandler([](std::vector<CustomFunctionEntry>& table, size_t capacity) {
    EXPECT_EQ(capacity, 1023u);
    CustomFunctionEntry e;
    e.name = "Tax\xE9";  // Windows-1252 e acute
    e.result_type = dtFloat;
    e.param_count = 1;
    e.param_types[0] = dtFloat;
    table.push_back(e);
    // The entry is reused, so only name and result type differ. Both entries stay in the table and
    // are counted, but a search in either case must return the first one, with dtFloat.
    e.name = "TAX\xC9";  // same name in upper case: the first declaration wins
    e.result_type = dtInteger;
    table.push_back(e);
  });
  engine.Start("kvdb.lck");
  EXPECT_EQ(engine.CustomFunctionCount(), 2u);
  const CustomFunctionEntry* f = engine.FindCustomFunction("tax\xE9");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->result_type, dtFloat);
  EXPECT_EQ(engine.FindCustomFunction("TAX\xC9"), f);
  // Ignoring case does not strip accents: a plain e is another letter than the accented one.
  EXPECT_EQ(engine.FindCustomFunction("taxe"), nullptr);
  EXPECT_EQ(engine.FindCustomFunction("nothing"), nullptr);
  engine.Stop();
  // Stop empties the table, so pointers obtained from FindCustomFunction must not be kept beyond
  // it.
  EXPECT_EQ(engine.CustomFunctionCount(), 0u);
  EXPECT_EQ(engine.FindCustomFunction("tax\xE9"), nullptr);
}

TEST(DataEngineFunctions, OversizedTablesAreCutToTheirLimits) {
  TDataEngine engine;
  engine.SetFunctionListHandler([](std::vector<CustomFunctionEntry>& table, size_t) {
    CustomFunctionEntry e;
    e.name = std::string(200, 'f');
    e.result_type = dtInteger;
    e.param_count = 200;
    // Exceeds three limits at once: 1100 entries are cut to 1023, the name of 200 characters to
    // 128, and 200 parameters to 64. The handler gets a plain vector that it can overfill, so the
    // engine cuts afterwards.
    table.assign(1100, e);
  });
  engine.LoadFunctionList();
  ASSERT_EQ(engine.CustomFunctionCount(), 1023u);
  // Finds the entry only if its stored name was cut to 128 characters, again ignoring case.
  const CustomFunctionEntry* f = engine.FindCustomFunction(std::string(128, 'F'));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->param_count, 64);
}

TEST(DataEngineFunctions, CallGoesThroughTheHookOnly) {
  TDataEngine engine;
  std::vector<uint8_t> result{1, 2, 3};
  CustomFunctionCall call;
  call.name = "DOUBLE";
  // Without a hook the call answers false and also clears the result, so the old 1, 2, 3 cannot be
  // taken for a value.
  EXPECT_FALSE(engine.CallCustomFunction(call, result));
  EXPECT_TRUE(result.empty());
  engine.SetOnCustomFunction([](const CustomFunctionCall& c, std::vector<uint8_t>& out) {
    EXPECT_EQ(c.name, "DOUBLE");
    EXPECT_TRUE(out.empty());
    out.assign({7, 0, 0, 0});
    return true;
  });
  // Left over from an earlier call, to show that the hook receives an empty buffer and not these
  // bytes.
  result = {9};
  EXPECT_TRUE(engine.CallCustomFunction(call, result));
  EXPECT_EQ(result, (std::vector<uint8_t>{7, 0, 0, 0}));
  engine.SetOnCustomFunction(nullptr);
  EXPECT_FALSE(engine.CallCustomFunction(call, result));
}

TEST(DataEngineHooks, TriggerMarksTheSessionOnlyWhileItRuns) {
  std::vector<std::string> log;
  TDataEngine engine;
  TDataSession* s = AddFake(engine, "s", &log);
  TriggerCall call;
  call.kind = tkBeforeUpdate;
  call.session = s;
  engine.DoTrigger(call);  // no handler: nothing happens
  std::vector<bool> seen;
  engine.SetTriggerHandler([&](const TriggerCall& c) {
    EXPECT_EQ(c.kind, tkBeforeUpdate);
    seen.push_back(AsFake(c.session)->application_access);
  });
  engine.DoTrigger(call);
  // The handler saw the mark set, and afterwards it is off again as it was before the call.
  EXPECT_FALSE(AsFake(s)->application_access);
  // The old value has to be restored, not simply cleared: a session that carried the mark before a
  // trigger must still carry it afterwards.
  AsFake(s)->application_access = true;  // already driven by application code
  engine.DoTrigger(call);
  EXPECT_TRUE(AsFake(s)->application_access);
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));

  // A handler that raises still leaves the mark as it found it.
  AsFake(s)->application_access = false;
  engine.SetTriggerHandler([](const TriggerCall&) { throw std::runtime_error("Denied"); });
  // The exception reaches the caller, so the mark has to be restored on that path as well.
  EXPECT_THROW(engine.DoTrigger(call), std::runtime_error);
  EXPECT_FALSE(AsFake(s)->application_access);
}

TEST(DataEngineHooks, RecordErrorActionComesBack) {
  TDataEngine engine;
  TDataAction action = daFail;
  RecordErrorCall call;
  call.kind = rekUpdate;
  // action is passed in and out: with no handler it keeps the caller's daFail, so the caller's own
  // choice is the default.
  engine.DoRecordError(call, action);
  EXPECT_EQ(action, daFail);
  engine.SetRecordErrorHandler([](const RecordErrorCall& c, TDataAction& a) {
    if (c.kind == rekUpdate) a = daRetry;
  });
  engine.DoRecordError(call, action);
  EXPECT_EQ(action, daRetry);
}

TEST(DataEngineHooks, CallersKeepTheSetTheyTook) {
  TDataEngine engine;
  engine.SetOnCompress([](const uint8_t*, size_t, uint8_t) { return std::vector<uint8_t>{1}; });
  // Hooks() gives the set as it stands now. Replacing a hook later does not alter it, so an
  // operation under way can finish with the hooks it began with, while a new call to Hooks() sees
  // the change.
  auto taken = engine.Hooks();
  engine.SetOnCompress(nullptr);
  ASSERT_TRUE(taken->OnCompress);
  EXPECT_EQ(taken->OnCompress(nullptr, 0, 6), std::vector<uint8_t>{1});
  EXPECT_FALSE(engine.Hooks()->OnCompress);
}

TEST(DataEngineServerEvents, NothingFiresOnAClientEngine) {
  TDataEngine engine;
  int fired = 0;
  engine.SetOnServerStart([&] { ++fired; });
  // The hooks would change their argument as well as count, so the default answers below show that
  // neither happened outside server mode.
  engine.SetOnServerLogCount([&](int32_t& n) { n = 5, ++fired; });
  engine.SetOnServerConnect([&](bool, std::string_view, ServerUserData& d) { d = std::make_shared<int>(1), ++fired; });
  engine.DoServerStart();
  EXPECT_EQ(engine.DoServerLogCount(), 0);
  EXPECT_EQ(engine.DoServerConnect(true, "1.2.3.4"), nullptr);
  EXPECT_EQ(fired, 0);
}

TEST(DataEngineServerEvents, ServerModeFiresAndReadsBack) {
  TDataEngine engine;
  engine.SetServerMode(true);
  EXPECT_EQ(engine.DoServerLogCount(), 0);  // no hook: no lines
  std::vector<std::string> log;
  engine.SetOnServerLogCount([](int32_t& n) { n = 12; });
  engine.SetOnServerLogRecord([](int32_t number, TLogRecordBytes& r) {
    EXPECT_EQ(r[0], 0);  // zero-filled before the hook
    r[0] = uint8_t(number);
  });
  engine.SetOnServerConnect([](bool encrypted, std::string_view address, ServerUserData& d) {
    if (encrypted) d = std::make_shared<std::string>(address);
  });
  engine.SetOnServerLogout([](ServerUserData& d) { d.reset(); });
  engine.SetOnServerScheduledEvent([](std::string_view name, bool& completed) { completed = name == "Nightly"; });
  engine.SetOnServerProcedure([](ServerProcedureCall& c) {
    EXPECT_TRUE(c.params_out_record.empty());
    c.params_out_count = 2;
  });
  EXPECT_EQ(engine.DoServerLogCount(), 12);
  TLogRecordBytes record;
  // Filled with a value other than zero so that the clearing can be seen: byte 0 is checked inside
  // the hook, and byte 1, which the hook leaves alone, must come back as 0.
  record.fill(0xAA);
  engine.DoServerLogRecord(7, record);
  EXPECT_EQ(record[0], 7);
  EXPECT_EQ(record[1], 0);
  ServerUserData data = engine.DoServerConnect(true, "10.1.1.1");
  ASSERT_NE(data, nullptr);
  // The user data carries no type of its own, so the cast must name the type the connect hook
  // stored, here std::string.
  EXPECT_EQ(*std::static_pointer_cast<std::string>(data), "10.1.1.1");
  // Passed by reference: the reset in the hook empties the caller's pointer too and so ends this
  // reference to the data.
  engine.DoServerLogout(data);
  EXPECT_EQ(data, nullptr);
  bool completed = false;
  engine.DoServerScheduledEvent("Nightly", completed);
  EXPECT_TRUE(completed);
  ServerProcedureCall call;
  // Old output that must be gone before the procedure hook runs, which checks that the record is
  // empty.
  call.params_out_record = {1, 2};
  engine.DoServerProcedure(call);
  EXPECT_EQ(call.params_out_count, 2u);
}

// A server that records what the engine asks of it.
struct FakeServer : EngineServer {
  explicit FakeServer(std::vector<std::string>* log) : log(log) { log->push_back("created"); }
  ~FakeServer() override { log->push_back("freed"); }
  void StartAdminServer() override { log->push_back("admin"); }
  void StartServer() override { log->push_back("main"); }
  std::vector<std::string>* log;
};

TEST(DataEngineServer, ServerModeMakesStartsAndFreesTheServer) {
  std::vector<std::string> log;
  // The factory is shared by the process and holds log by reference, so it has to be removed
  // before this function returns. It logs the port before it builds the server, hence "port 4000"
  // ahead of "created".
  SetServerFactory([&](TDataEngine&, const ServerStartParams& p) {
    log.push_back("port " + std::to_string(p.main_port));
    return std::make_unique<FakeServer>(&log);
  });
  {
    TDataEngine client;
    // Outside server mode Start does not call the factory, and the two start calls do nothing with
    // no server to pass them to.
    client.Start("kvdb.lck");
    client.StartAdminServer();
    client.StartMainServer();
    EXPECT_EQ(client.Server(), nullptr);
    client.Stop();
  }
  EXPECT_TRUE(log.empty());
  TDataEngine engine;
  engine.SetServerMode(true);
  ServerStartParams params;
  params.main_port = 4000;
  engine.Start("kvdb.lck", params);
  engine.StartAdminServer();
  engine.StartMainServer();
  EXPECT_NE(engine.Server(), nullptr);
  engine.Stop();
  EXPECT_EQ(engine.Server(), nullptr);
  SetServerFactory(nullptr);
  // "freed" is already in the log although the engine still exists: Stop destroys the server and
  // does not leave it to the engine's destructor.
  EXPECT_EQ(log, (std::vector<std::string>{"port 4000", "created", "admin", "main", "freed"}));
}

TEST(DataEngineServer, FailedServerCreationLeavesTheEngineInactive) {
  // The return type is written out because a body that only throws would otherwise be deduced as
  // void, which does not fit the factory.
  SetServerFactory([](TDataEngine&, const ServerStartParams&) -> std::unique_ptr<EngineServer> {
    throw std::runtime_error("port in use");
  });
  TDataEngine engine;
  engine.SetServerMode(true);
  EXPECT_THROW(engine.Start("kvdb.lck"), std::runtime_error);
  // The exception passes through Start and must leave no half-started state: an engine that called
  // itself active here would have no server.
  EXPECT_FALSE(engine.Active());
  SetServerFactory(nullptr);
}

TEST(DataEngineRandom, LockBytesStayInTheirRegion) {
  TDataEngine engine;
  engine.Start("kvdb.lck");
  bool low = false, high = false;
  for (int i = 0; i < 20000; ++i) {
    // 65535 is the length of a table's lock region, so the result, 0 to 65534, serves as an offset
    // within it.
    uint32_t r = engine.RandomBelow(65535);
    ASSERT_LT(r, 65535u);
    low |= r < 1000;
    high |= r > 64535;
  }
  // Both ends of the range must turn up. Each band holds about 1 in 65 of the values, so with
  // 20000 draws a miss is practically ruled out unless the generator covers only part of the
  // range.
  EXPECT_TRUE(low && high);
  EXPECT_EQ(engine.RandomBelow(1), 0u);
  // No number lies below 0, so this bound needs an answer of its own: 0, without dividing by it.
  EXPECT_EQ(engine.RandomBelow(0), 0u);
  engine.Stop();
}

TEST(DataEngineProcess, GetEngineAnswersOneObjectUntilReleased) {
  TDataEngine* a = GetEngine();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetEngine(), a);
  EXPECT_EQ(AcquireProcessEngine(), a);
  ReleaseProcessEngine();
  TDataEngine* b = GetEngine();
  ASSERT_NE(b, nullptr);
  // An engine made after the release may land at the same address, so b is not compared with a.
  // What counts is that it is not running.
  EXPECT_FALSE(b->Active());
}

TEST(DataEngineProcess, OnlyTheProcessEngineHoldsTheProcessFiles) {
  TDataEngine local;
  EXPECT_FALSE(local.IsProcessEngine());
  TDataEngine* process = AcquireProcessEngine();
  EXPECT_TRUE(process->IsProcessEngine());
  std::vector<std::string> log;
  // The process engine outlives a test unless released, and this resource writes to a local log.
  // ReleaseProcessEngine must therefore run before the function returns.
  process->EnsureResource(EngineSlot::kMemoryFiles, [&] { return std::make_unique<RecordingResource>(&log); });
  process->Start("kvdb.lck");
  process->Stop();
  ReleaseProcessEngine();  // destroying it lets go of the files once more, then of the slot
  EXPECT_EQ(log, (std::vector<std::string>{"files released", "files released", "resource freed"}));
}

TEST(FieldTypes, ValueAndPhysicalSizes) {
  struct Case {
    uint8_t type, subtype;
    uint32_t value_size;
    uint32_t declared, physical, key;
  };
  const Case cases[] = {
      {dtString, dstNone, 513, 40, 41, 41}, {dtString, dstWideChar, 256, 40, 81, 81},
      {dtString, dstGuid, 39, 38, 39, 39},  {dtBlob, dstMemo, 513, 0, 8, 8},
      {dtBytes, dstNone, 513, 16, 16, 16},  {dtVarBytes, dstNone, 513, 30, 30, 30},
      {dtDate, dstNone, 4, 0, 4, 4},        {dtInteger, dstAutoInc, 4, 0, 4, 4},
      {dtTime, dstNone, 4, 0, 4, 4},        {dtBoolean, dstNone, 2, 0, 2, 2},
      {dtSmallInt, dstNone, 2, 0, 2, 2},    {dtWord, dstNone, 2, 0, 2, 2},
      {dtFloat, dstMoney, 8, 0, 8, 8},      {dtTimeStamp, dstNone, 8, 0, 8, 8},
      {dtLargeInt, dstNone, 8, 0, 8, 8},    {dtBcd, dstNone, 34, 20, 34, 8},
      {77, dstNone, 0, 12, 12, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    EXPECT_EQ(DataTypeSize(c.type, c.subtype), c.value_size);
    uint32_t physical = FieldPhysicalSize(c.type, c.subtype, c.declared);
    EXPECT_EQ(physical, c.physical);
    // Takes the physical size just computed, not the declared one. For dtBcd the two differ most:
    // 34 bytes in the record, 8 in the key.
    EXPECT_EQ(FieldKeySize(c.type, physical), c.key);
  }
  // Sizes read from a damaged descriptor must not wrap round.
  EXPECT_EQ(FieldPhysicalSize(dtString, dstNone, UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(FieldPhysicalSize(dtString, dstWideChar, UINT32_MAX), UINT32_MAX);
}

TEST(FieldTypes, NamesCompareIgnoringWindows1252Case) {
  EXPECT_TRUE(SameTextIgnoringCase("Default", "dEFAULT"));
  EXPECT_TRUE(SameTextIgnoringCase("\xE6\xF8\xE5", "\xC6\xD8\xC5"));  // ae, o slash, a ring
  // The two codes lie 0x20 apart, as the letter pairs above do, so folding by that distance alone
  // would wrongly make them equal.
  EXPECT_FALSE(SameTextIgnoringCase("\xF7", "\xD7"));                 // division and multiplication signs
  EXPECT_FALSE(SameTextIgnoringCase("abc", "abcd"));
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

TEST(DefaultValues, TextsThatSuitEachType) {
  // The rows sit at the edges of each rule: 2147483647 is the last dtInteger, so 2147483648 fails.
  // 2024-02-29 exists but 2023-02-29 does not. A time stamp takes a date, a time or both, while
  // dtDate refuses CURRENT_TIME. A blob takes only the empty text, and the unknown type 99 takes
  // what it is given.
  struct Case {
    uint8_t type;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {dtString, "anything", true},
      {dtBytes, "x", true},
      {dtBlob, "", true},
      {dtBlob, "x", false},
      {dtBoolean, "true", true},
      {dtBoolean, "FaLsE", true},
      {dtBoolean, "yes", false},
      {dtInteger, "-2147483648", true},
      {dtInteger, "12a", false},
      {dtInteger, "2147483648", false},
      {dtSmallInt, "32767", true},
      {dtSmallInt, "32768", false},
      {dtWord, "65535", true},
      {dtWord, "-1", false},
      {dtLargeInt, "9223372036854775807", true},
      {dtFloat, "1.5e3", true},
      {dtFloat, "1,5", false},
      {dtBcd, "12.3456", true},
      {dtBcd, "abc", false},
      {dtDate, "current_date", true},
      {dtDate, "2024-02-29", true},
      {dtDate, "2023-02-29", false},
      {dtDate, "2024-13-01", false},
      {dtDate, "20240301", false},
      {dtDate, "CURRENT_TIME", false},
      {dtTime, "CURRENT_TIME", true},
      {dtTime, "13:05", true},
      {dtTime, "13:05:07.250", true},
      {dtTime, "12:30 am", true},
      {dtTime, "01:30 PM", true},
      {dtTime, "24:00", false},
      {dtTime, "1305", false},
      {dtTime, "13:60", false},
      {dtTimeStamp, "current_timestamp", true},
      {dtTimeStamp, "Current_Date", true},
      {dtTimeStamp, "current_time", true},
      {dtTimeStamp, "2024-03-07 13:05", true},
      {dtTimeStamp, "2024-03-07", true},
      {dtTimeStamp, "13:05:07", true},
      {dtTimeStamp, "2024-03-07 25:00", false},
      {dtTimeStamp, "yesterday", false},
      {dtTime, "", true},
      {99, "whatever", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as type " + std::to_string(c.type));
    EXPECT_EQ(CheckDefaultValue(c.text, c.type), c.ok);
  }
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

TEST(DataEngineServices, CompressionThroughHooksOrZlib) {
  TDataEngine engine;
  const std::string text(1000, 'a');
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<uint8_t> packed = engine.CompressBuffer(bytes, text.size(), 6);
  EXPECT_LT(packed.size(), text.size());
  std::vector<uint8_t> unpacked = engine.DecompressBuffer(packed.data(), packed.size());
  EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()), text);
  const uint8_t junk[] = {1, 2, 3, 4, 5};
  try {
    engine.DecompressBuffer(junk, sizeof junk);
    // Reached only if nothing was raised. Without it a call that quietly succeeded would skip the
    // catch and pass.
    ADD_FAILURE() << "damaged input decompressed";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_UNCOMPRESS);
  }

  engine.SetOnCompress(
      [](const uint8_t*, size_t, uint8_t) -> std::vector<uint8_t> { throw std::runtime_error("no room"); });
  try {
    engine.CompressBuffer(bytes, text.size(), 6);
    ADD_FAILURE() << "hook failure passed as success";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_COMPRESS);
  }
  // Returns its input, and the bytes are the same junk that raised above. That they now come back
  // unchanged shows that zlib is left out altogether once a hook is installed.
  engine.SetOnDecompress([](const uint8_t* in, size_t n) { return std::vector<uint8_t>(in, in + n); });
  EXPECT_EQ(engine.DecompressBuffer(junk, sizeof junk), std::vector<uint8_t>(junk, junk + 5));
}

TEST(DataEngineServices, FullTextFiltersSurviveFailingHooks) {
  TDataEngine engine;
  std::string text = "Red chair";
  engine.FilterIndexText("ITEM", "NAME", text);
  EXPECT_EQ(text, "Red chair");
  EXPECT_TRUE(engine.FilterIndexToken("ITEM", "NAME", "a"));
  engine.SetOnTextIndexFilter([](std::string_view, std::string_view, std::string& t) {
    // Changes the text before throwing, so the engine must not let the hook's unfinished work
    // through. The token hook below does the same with include, and there the answer has to stay
    // true.
    t = "changed";
    throw std::runtime_error("half way");
  });
  engine.SetOnTextIndexTokenFilter([](std::string_view, std::string_view, std::string_view, bool& include) {
    include = false;
    throw std::runtime_error("half way");
  });
  engine.FilterIndexText("ITEM", "NAME", text);
  EXPECT_EQ(text, "Red chair");  // a failing hook leaves the text as it was
  EXPECT_TRUE(engine.FilterIndexToken("ITEM", "NAME", "a"));
  engine.SetOnTextIndexFilter([](std::string_view, std::string_view field, std::string& t) { t += field; });
  engine.SetOnTextIndexTokenFilter(
      [](std::string_view, std::string_view, std::string_view token, bool& include) { include = token.size() > 2; });
  // "Red chair" and the field name give "Red chairNAME". By the token hook "a" with 1 character is
  // left out and "chair" with 5 is kept.
  engine.FilterIndexText("ITEM", "NAME", text);
  EXPECT_EQ(text, "Red chairNAME");
  EXPECT_FALSE(engine.FilterIndexToken("ITEM", "NAME", "a"));
  EXPECT_TRUE(engine.FilterIndexToken("ITEM", "NAME", "chair"));
}

TEST(DataEngineServices, CipherThroughTheHooksWhenInstalled) {
  TDataEngine engine;
  const MD5Digest key = MD5String("secret");
  auto blowfish = engine.InitCrypto(key.data(), key.size());
  ASSERT_NE(blowfish, nullptr);
  EXPECT_EQ(blowfish->size(), 4184u);
  int blocks = 0;
  engine.SetOnCryptoInit([](const uint8_t*, uint32_t) { return std::vector<uint8_t>(24, 0); });
  engine.SetOnEncryptBlock([&](std::vector<uint8_t>&, uint8_t* block) {
    ++blocks;
    for (int i = 0; i < 8; ++i) block[i] ^= 0x5A;
  });
  engine.SetOnDecryptBlock([](std::vector<uint8_t>&, uint8_t* block) {
    for (int i = 0; i < 8; ++i) block[i] ^= 0x5A;
  });
  engine.SetOnCryptoReset([](std::vector<uint8_t>&) {});
  // InitCrypto picks the cipher when it is called: the context made before the hooks uses
  // Blowfish, this one the hooks, whose 24-byte state gives the size.
  auto custom = engine.InitCrypto(key.data(), key.size());
  EXPECT_EQ(custom->size(), 24u);
  uint8_t buffer[20] = {};
  custom->EncryptBuffer(buffer, sizeof buffer);
  // 20 / 8 = 2 blocks, with 4 bytes left over. Decrypting does not add to this count, as only the
  // encrypt hook counts.
  EXPECT_EQ(blocks, 2);  // whole blocks only
  EXPECT_EQ(buffer[0], 0x5A);
  EXPECT_EQ(buffer[19], 0);  // the short tail stays plain
  custom->DecryptBuffer(buffer, sizeof buffer);
  EXPECT_EQ(buffer[0], 0);
}

TEST(DataEngineServices, LocalesAreThereAfterLoading) {
  TDataEngine engine;
  engine.LoadLocales();
  EXPECT_TRUE(engine.IsValidLocale(0));
  // Names are found whatever their case, and id 0 belongs to the same locale, as the search by
  // name below confirms.
  EXPECT_TRUE(engine.LocaleNameExists("ansi standard"));
  EXPECT_EQ(engine.FindLocaleId("ANSI Standard"), 0u);
}

TEST(EngineErrorContextTexts, PercentSignsInNamesAreNotFormatDirectives) {
  try {
    RaiseError(KVDB_KEYVIOL, {.table = "100%s%u%n", .index = "%s"});
  } catch (const EKVDBEngineError& e) {
    // The names must appear letter for letter. Were the finished text used as a format again, the
    // %s in the index name would take an argument that is not there.
    EXPECT_EQ(e.EngineMessage(), "Duplicate key found in the index '%s' of the table '100%s%u%n'");
    return;
  }
  FAIL() << "no exception";
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

// Server threads register and free sessions and run record hooks while the
// application swaps the hooks: every call sees a whole hook set and the
// session list stays consistent.
TEST(DataEngineStress, SessionsAndHooksFromManyThreads) {
  const long rounds = test::StressSize(20000, 400);
  TDataEngine engine;
  std::atomic<long> triggers{0};
  auto worker = [&](int id) {
    // Each worker has a log of its own, written by the free routine on the thread that calls
    // RemoveSession. That needs no lock, and its length is the number of sessions freed.
    std::vector<std::string> log;
    for (long i = 0; i < rounds; ++i) {
      TDataSession* s = AddFake(engine, "w" + std::to_string(id), &log);
      TriggerCall call;
      call.session = s;
      // Whether a handler is installed at this moment depends on timing, so the number of triggers
      // is not checked. What must hold is that a handler that does run finds its session marked.
      engine.DoTrigger(call);
      engine.RemoveSession(s);
    }
    return log.size();
  };
  // Declared after the engine and the worker lambda, so it is destroyed before them. A future from
  // std::async waits for its thread when destroyed, hence no thread outlives what it uses.
  std::vector<std::future<size_t>> workers;
  // launch::async forces real threads. A deferred task would start only at get(), and wait_for
  // would answer deferred instead of ready.
  for (int t = 0; t < 4; ++t) workers.push_back(std::async(std::launch::async, worker, t));
  for (long i = 0; i < rounds / 4; ++i) {
    engine.SetTriggerHandler([&](const TriggerCall& c) {
      if (!AsFake(c.session)->application_access) ADD_FAILURE() << "session not marked";
      ++triggers;
    });
    engine.SetTriggerHandler(nullptr);
  }
  for (auto& w : workers) {
    // Reports a deadlock between the swapping of hooks and the session calls as a failure after
    // two minutes.
    ASSERT_EQ(w.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(w.get(), size_t(rounds));  // each session freed exactly once
  }
  EXPECT_EQ(engine.SessionCount(), 0u);
}

}  // namespace
}  // namespace kvdb

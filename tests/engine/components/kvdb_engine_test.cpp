// The engine component: its one instance, properties with their defaults and
// checks, activation order, session registry, functions and events.
#include "engine/components/kvdb_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"

namespace kvdb {
namespace {

// The text shared by the refusals below. It is compared in full, so a change of wording in the
// component has to be made here too.
constexpr const char* kActiveText = "Cannot perform this operation when the engine is active";

// Each test starts from a fresh process component and gives it back.
class EngineComponent : public ::testing::Test {
 protected:
  void SetUp() override { c = GetEngineComponent(); }
  // The framework also calls this after a failed ASSERT, so a test that stops halfway with the
  // engine active does not pass its state to the next one.
  void TearDown() override { FinalizeEngineComponent(); }
  // Borrowed from the process, not owned. A test that finalizes the component itself must fetch it
  // again, because the old pointer is no longer valid.
  TKVDBEngine* c = nullptr;
};

// Expects `action` to raise the database error with exactly `text`.
template <class F>
void ExpectDatabaseError(F action, const std::string& text) {
  try {
    action();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// A session component that records the engine state when it is deactivated.
struct FakeSession : SessionComponentBase {
  // The log may be null only for a session that is never activated or deactivated, since SetActive
  // writes to it without a check.
  FakeSession(std::string name, std::vector<std::string>* log) : name(std::move(name)), log(log) {}
  ~FakeSession() override {
    // The test can set the log to null beforehand to keep the destructor from adding an entry.
    if (log) log->push_back("freed " + name);
  }
  std::string SessionName() const override { return name; }
  // Notes whether the engine is still active at the moment of the call, which is how the tests see
  // that sessions are closed before the engine stops.
  void SetActive(bool active) override {
    log->push_back(std::string(active ? "activate " : "deactivate ") + name +
                   (GetEngineComponent()->Active() ? " (engine active)" : " (engine stopped)"));
  }
  std::string name;
  std::vector<std::string>* log;
};

TEST_F(EngineComponent, DefaultsReachTheCore) {
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(c->EngineVersion(), "4.25 Build 5");
  EXPECT_EQ(c->EngineType(), etClient);
  EXPECT_EQ(c->EngineSignature().size(), 10u);
  // The component and its core engine have to agree from the start, before any property has been
  // set.
  EXPECT_EQ(c->EngineSignature(), c->Engine().EngineSignature());
  EXPECT_EQ(c->Functions().Count(), 0u);
  EXPECT_FALSE(c->LargeFileSupport());
  EXPECT_TRUE(c->FilterRecordCounts());
  EXPECT_EQ(c->LockFileName(), "kvdb.lck");
  EXPECT_EQ(c->MaxTableDataBufferSize(), 32768u);
  EXPECT_EQ(c->MaxTableIndexBufferSize(), 65536u);
  EXPECT_EQ(c->MaxTableBlobBufferCount(), 8192u);
  EXPECT_EQ(c->TableIndexBackupExtension(), ".kvb");
  EXPECT_EQ(c->TableBlobTempExtension(), ".blb");
  EXPECT_EQ(c->TableFilterIndexThreshhold(), 1);
  EXPECT_EQ(c->TableReadLockRetryCount(), 32768u);
  EXPECT_EQ(c->TableTransLockWaitTime(), 3);
  EXPECT_EQ(c->TableMaxReadLockCount(), 100);
  const ServerStartParams& s = c->ServerSettings();
  EXPECT_EQ(s.server_name, "KVDBSRVR");
  EXPECT_EQ(s.server_description, "KVDB Database Server");
  EXPECT_EQ(s.main_address, "");
  EXPECT_EQ(s.main_port, 12005);
  EXPECT_EQ(s.main_thread_cache_size, 10);
  EXPECT_EQ(s.admin_address, "");
  EXPECT_EQ(s.admin_port, 12006);
  EXPECT_EQ(s.admin_thread_cache_size, 1);
  EXPECT_FALSE(s.encrypted_only);
  EXPECT_EQ(s.encryption_password, "twinkmarble");
  EXPECT_EQ(s.config_file_name, "kvdbsrvr.scf");
  EXPECT_EQ(s.config_password, "twinkmarble");
  // The global accessor leads to the core engine held by this component, not to a second one.
  EXPECT_EQ(GetEngine(), &c->Engine());
}

TEST_F(EngineComponent, BufferSettingsAreRaisedToTheirMinimum) {
  struct Case {
    // A setter and a getter for each property let one loop check all six settings, each against
    // its own minimum.
    std::function<void(TKVDBEngine&, uint32_t)> set;
    std::function<uint32_t(const TKVDBEngine&)> get;
    uint32_t minimum;
  };
  const Case cases[] = {
      {[](TKVDBEngine& e, uint32_t v) { e.SetMaxTableDataBufferSize(v); },
       [](const TKVDBEngine& e) { return e.MaxTableDataBufferSize(); }, 8192},
      {[](TKVDBEngine& e, uint32_t v) { e.SetMaxTableDataBufferCount(v); },
       [](const TKVDBEngine& e) { return e.MaxTableDataBufferCount(); }, 16},
      {[](TKVDBEngine& e, uint32_t v) { e.SetMaxTableIndexBufferSize(v); },
       [](const TKVDBEngine& e) { return e.MaxTableIndexBufferSize(); }, 32768},
      {[](TKVDBEngine& e, uint32_t v) { e.SetMaxTableIndexBufferCount(v); },
       [](const TKVDBEngine& e) { return e.MaxTableIndexBufferCount(); }, 8},
      {[](TKVDBEngine& e, uint32_t v) { e.SetMaxTableBlobBufferSize(v); },
       [](const TKVDBEngine& e) { return e.MaxTableBlobBufferSize(); }, 8192},
      {[](TKVDBEngine& e, uint32_t v) { e.SetMaxTableBlobBufferCount(v); },
       [](const TKVDBEngine& e) { return e.MaxTableBlobBufferCount(); }, 32},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.minimum);
    // Values below the minimum are raised without an error: for a minimum of 8192 both 0 and 8191
    // end up as 8192.
    for (uint32_t value : {0u, k.minimum - 1}) {
      k.set(*c, value);
      EXPECT_EQ(k.get(*c), k.minimum);
    }
    // Above the minimum the value is kept as given and not rounded to a block size: 8192 + 8 stays
    // 8200.
    k.set(*c, k.minimum + 8);
    EXPECT_EQ(k.get(*c), k.minimum + 8);
  }
  // The setter passes the value on to the core at once, while the engine is still inactive. This
  // one was left by the first case of the loop.
  EXPECT_EQ(c->Engine().Settings().MaxTableDataBufferSize, 8192u + 8);
}

TEST_F(EngineComponent, IgnoredValuesAndExtensions) {
  c->SetTableFilterIndexThreshhold(40);
  // A value out of range is ignored, not pulled to the nearest limit: the 40 set before stays.
  c->SetTableFilterIndexThreshhold(150);
  EXPECT_EQ(c->TableFilterIndexThreshhold(), 40);
  c->SetTableMaxReadLockCount(250);
  c->SetTableMaxReadLockCount(0);
  EXPECT_EQ(c->TableMaxReadLockCount(), 250);

  // The missing dot is added. An extension that already starts with one, as below, does not get a
  // second.
  c->SetTableDataExtension("dat2");
  EXPECT_EQ(c->TableDataExtension(), ".dat2");
  c->SetTableIndexExtension(".ix");
  EXPECT_EQ(c->TableIndexExtension(), ".ix");
  c->SetTableBlobExtension("");
  EXPECT_EQ(c->TableBlobExtension(), ".blb");
  // The extension is cut to 255 characters in all, again without an error.
  c->SetTableDataBackupExtension(std::string(300, 'b'));
  EXPECT_EQ(c->TableDataBackupExtension().size(), 255u);
  EXPECT_EQ(c->Engine().Settings().TableDataExtension, ".dat2");

  c->SetTableWriteLockRetryCount(100000);  // past 16 bits, still as given
  EXPECT_EQ(c->Engine().Settings().TableWriteLockRetryCount, 100000u);
  c->SetLargeFileSupport(true);
  EXPECT_TRUE(c->Engine().Settings().LargeFileSupport);
  // The mode of the core follows the type set on the component, also before activation.
  c->SetEngineType(etServer);
  EXPECT_TRUE(c->Engine().ServerMode());
  c->SetEngineSignature("Sig 2");
  EXPECT_EQ(c->Engine().EngineSignature(), "Sig 2");
}

TEST_F(EngineComponent, ChangesWhileActiveAreRefused) {
  c->SetActive(true);
  ASSERT_TRUE(c->Active());
  ExpectDatabaseError([&] { c->SetMaxTableIndexBufferSize(40000); }, kActiveText);
  ExpectDatabaseError([&] { c->SetTableDataExtension("x"); }, kActiveText);
  ExpectDatabaseError([&] { c->SetLockFileName("other.lck"); }, kActiveText);
  ExpectDatabaseError([&] { c->SetServerMainPort(1); }, kActiveText);
  // On an inactive engine 150 is silently ignored. Here it raises the error, so the check for an
  // active engine comes before the check of the range.
  ExpectDatabaseError([&] { c->SetTableFilterIndexThreshhold(150); }, kActiveText);
  ExpectDatabaseError([&] { c->SetFunctions({}); }, kActiveText);  // even when nothing would change
  // A refused setter must leave the old value in place and not fail after storing the new one.
  EXPECT_EQ(c->MaxTableIndexBufferSize(), 65536u);
  EXPECT_EQ(c->TableDataExtension(), ".dat");
  // The current value is no change.
  c->SetMaxTableIndexBufferSize(65536);
  // The dot is added before the comparison, so "dat" equals the stored ".dat" and is not refused.
  c->SetTableDataExtension("dat");
  c->SetLockFileName("kvdb.lck");
  c->SetEngineType(etClient);
  // This property is not tied to a stopped engine and may really change while it is active.
  c->SetFilterRecordCounts(false);
  EXPECT_FALSE(c->FilterRecordCounts());
  c->SetActive(false);
  // The same call that was refused above goes through once the engine has stopped.
  c->SetMaxTableIndexBufferSize(40000);
  EXPECT_EQ(c->MaxTableIndexBufferSize(), 40000u);
}

TEST_F(EngineComponent, ActivationOrder) {
  std::vector<std::string> log;
  // Both handlers see an inactive engine: startup runs before the engine becomes active, shutdown
  // after it has stopped.
  c->OnStartup = [&](TKVDBEngine& e) { log.push_back(e.Active() ? "startup (active)" : "startup (inactive)"); };
  c->OnShutdown = [&](TKVDBEngine& e) { log.push_back(e.Active() ? "shutdown (active)" : "shutdown (stopped)"); };
  FakeSession one("one", &log), two("two", &log);
  c->AddSession(&one);
  c->AddSession(&two);
  c->SetLockFileName("inventory.lck");
  c->SetActive(true);
  EXPECT_EQ(c->Engine().Settings().LockFileName, "inventory.lck");
  c->SetActive(true);  // no change
  c->SetActive(false);
  // Sessions are closed in reverse order of their registration and before the engine stops. There
  // is no "activate" entry, because starting the engine does not open its sessions, and setting
  // Active a second time adds nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"startup (inactive)", "deactivate two (engine active)",
                                           "deactivate one (engine active)", "shutdown (stopped)"}));
  // These sessions live on the stack. They must leave the registry before TearDown, because the
  // component deletes the sessions it still holds when its last reference goes.
  c->RemoveSession(&one);
  c->RemoveSession(&two);
  one.log = two.log = nullptr;
}

// A database server that records what the engine asks of it.
struct FakeServer : EngineServer {
  FakeServer(std::vector<std::string>* log, bool fail_main) : log(log), fail_main(fail_main) {}
  ~FakeServer() override { log->push_back("server freed"); }
  void StartAdminServer() override { log->push_back("admin listener"); }
  void StartServer() override {
    // Thrown in place of the log entry, so a failing run shows the administration listener as
    // started and the main one missing.
    if (fail_main) throw std::runtime_error("Address already in use");
    log->push_back("main listener");
  }
  std::vector<std::string>* log;
  bool fail_main;
};

TEST_F(EngineComponent, ServerModeStartsBothListenersWithTheServerSettings) {
  // Both rounds use the same component, so each has to end with the engine stopped and set back to
  // client mode.
  for (bool fail_main : {false, true}) {
    SCOPED_TRACE(fail_main);
    std::vector<std::string> log;
    // The factory keeps a reference to this round's log and is therefore removed before the log
    // goes out of scope.
    SetServerFactory([&](TDataEngine&, const ServerStartParams& p) {
      log.push_back(p.server_name + " " + std::to_string(p.main_port) + " " + std::to_string(p.admin_port) + " " +
                    p.config_file_name);
      return std::make_unique<FakeServer>(&log, fail_main);
    });
    c->SetEngineType(etServer);
    c->SetServerName("INVSRV");
    // Port 0 reaches the factory unchanged, so the first entry reads "INVSRV 0 12006
    // kvdbsrvr.scf".
    c->SetServerMainPort(0);
    if (fail_main) {
      EXPECT_THROW(c->SetActive(true), std::runtime_error);
      EXPECT_TRUE(c->Active());  // a listener that fails leaves the engine running
    } else {
      c->SetActive(true);
    }
    // Stopping the engine destroys the server, which adds the last entry. That has to happen
    // before the log is compared.
    c->SetActive(false);
    SetServerFactory(nullptr);
    std::vector<std::string> expected{"INVSRV 0 12006 kvdbsrvr.scf", "admin listener"};
    if (!fail_main) expected.push_back("main listener");
    expected.push_back("server freed");
    EXPECT_EQ(log, expected);
    // Possible only because the engine has been stopped above, since changing the type of an
    // active engine is refused.
    c->SetEngineType(etClient);
  }
}

TEST_F(EngineComponent, DefaultsAreRefusedWhileActive) {
  // 100 lies above the minimum of 16, so it is stored as given and differs from the default the
  // last line expects.
  c->SetMaxTableDataBufferCount(100);
  c->SetActive(true);
  ExpectDatabaseError([&] { c->SetDefaults(); }, kActiveText);
  c->SetActive(false);
  c->SetDefaults();
  EXPECT_EQ(c->MaxTableDataBufferCount(), 8192u);
}

TEST_F(EngineComponent, LoadingRemembersActiveAndSkipsTheChecks) {
  c->SetActive(true);
  c->BeginLoading();
  c->SetMaxTableIndexBufferSize(40000);  // not refused while loading
  c->SetActive(false);
  EXPECT_TRUE(c->Active());  // only remembered
  // Leaving the loading state applies the remembered value: the engine stops here, and in the
  // second half, where true was remembered, it starts.
  c->EndLoading();
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(c->MaxTableIndexBufferSize(), 40000u);
  c->BeginLoading();
  c->SetActive(true);
  EXPECT_FALSE(c->Active());
  c->EndLoading();
  EXPECT_TRUE(c->Active());
  c->SetActive(false);
}

TEST_F(EngineComponent, OnePlacedComponentIsTheSameObject) {
  // The first placed component receives the object the process already has, so no second engine
  // comes into being. Only one may be placed at a time.
  TKVDBEngine* placed = TKVDBEngine::NewInstance();
  EXPECT_EQ(placed, c);
  ExpectDatabaseError([] { TKVDBEngine::NewInstance(); }, "An engine component already exists");
  // Gives back the reference of the placed component alone.
  TKVDBEngine::FreeInstance(placed);
  EXPECT_EQ(GetEngineComponent(), c);  // the process's own reference remains
}

TEST_F(EngineComponent, LastReferenceStopsTheEngineAndFreesSessions) {
  std::vector<std::string> log;
  // Allocated with new and never deleted here: the registry deletes the sessions it still holds
  // when the last reference to the component is dropped.
  c->AddSession(new FakeSession("a", &log));
  c->AddSession(new FakeSession("b", &log));
  c->SetActive(true);
  FinalizeEngineComponent();
  // All sessions are deactivated before the first one is freed, both times from the last
  // registered to the first.
  EXPECT_EQ(log, (std::vector<std::string>{"deactivate b (engine active)", "deactivate a (engine active)", "freed b",
                                           "freed a"}));
  c = GetEngineComponent();  // a fresh one for TearDown
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(c->SessionCount(), 0u);
}

TEST_F(EngineComponent, FindingSessions) {
  FakeSession def("Default", nullptr), other("Inventory", nullptr);
  c->AddSession(&def);
  c->AddSession(&other);
  c->SetDefaultSession(&def);
  // An empty name asks for the default session. Other names are compared without regard to case.
  EXPECT_EQ(c->FindSession(""), &def);
  EXPECT_EQ(GetDefaultSession(), &def);
  EXPECT_EQ(c->FindSession("default"), &def);
  EXPECT_EQ(c->FindSession("INVENTORY"), &other);
  EXPECT_EQ(c->FindSession("none"), nullptr);
  // GetSession raises an error for an unknown name where FindSession returns null.
  ExpectDatabaseError([&] { c->GetSession("none"); }, "Session name 'none' is not valid");
  EXPECT_EQ(&c->GetSession("Inventory"), &other);
  c->RemoveSession(&def);
  c->RemoveSession(&other);
  // Removing a session that is the default also clears the default, so no pointer to it stays
  // behind.
  EXPECT_EQ(c->FindSession(""), nullptr);
}

TEST_F(EngineComponent, AutoSessionNumbers) {
  EXPECT_EQ(c->AllocAutoSessionNumber(), 0);
  EXPECT_EQ(c->AllocAutoSessionNumber(), 1);
  EXPECT_EQ(c->AllocAutoSessionNumber(), 2);
  // The freed number 1 is given out again before a new one is used, so the next two calls return 1
  // and 3. Numbers that were never given out, such as -1 and 99, are ignored.
  c->ReleaseAutoSessionNumber(1);
  c->ReleaseAutoSessionNumber(-1);
  c->ReleaseAutoSessionNumber(99);
  EXPECT_EQ(c->AllocAutoSessionNumber(), 1);
  EXPECT_EQ(c->AllocAutoSessionNumber(), 3);
}

TEST_F(EngineComponent, FunctionsBecomeTheCoreTableAtStart) {
  // The two names differ only in case, and lookups ignore case. The first declaration wins, which
  // the float result type shows in the component and later in the core.
  c->SetFunctions({{"Tax", dtFloat, dstNone, {{dtFloat, 0}, {dtInteger, 0}}}, {"tax", dtInteger, dstNone, {}}});
  EXPECT_EQ(c->Functions().FindFunction("TAX")->ResultType, dtFloat);
  ExpectDatabaseError([&] { c->Functions().FunctionByName("Nope"); }, "Function 'Nope' not found");
  c->SetActive(true);
  // The core has a function table of its own, filled from the declarations when the engine starts
  // and emptied when it stops.
  const CustomFunctionEntry* f = c->Engine().FindCustomFunction("TAX");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->result_type, dtFloat);
  EXPECT_EQ(f->param_count, 2);
  EXPECT_EQ(f->param_types[1], dtInteger);
  ExpectDatabaseError([&] { c->AddFunction({"More", dtInteger, dstNone, {}}); }, kActiveText);
  c->SetActive(false);
  EXPECT_EQ(c->Engine().CustomFunctionCount(), 0u);
}

TEST_F(EngineComponent, BadFunctionDeclarationsKeepTheEngineFromStarting) {
  struct Case {
    TKVDBFunction function;
    const char* text;
  };
  // Type 0 counts as not set. The second case has a valid first parameter, so every parameter must
  // be checked, not just the first.
  const Case cases[] = {
      {{"NoResult", 0, 0, {}}, "No function result type for function 'NoResult'"},
      {{"NoParamType", dtInteger, 0, {{dtInteger, 0}, {0, 0}}},
       "Function parameter data type missing for function 'NoParamType'"},
  };
  for (const Case& k : cases) {
    // The faulty declaration is accepted here and found only on activation. The engine then stays
    // inactive, so the next case can set its functions.
    c->SetFunctions({k.function});
    ExpectDatabaseError([&] { c->SetActive(true); }, k.text);
    EXPECT_FALSE(c->Active());
  }
}

TEST_F(EngineComponent, HookEventsInstallAndRemoveTheirCoreHook) {
  EXPECT_FALSE(c->Engine().Hooks()->OnCompress);
  // The core hook knows nothing of the component. The installed wrapper puts the component in
  // front as the first argument.
  c->SetOnCompress([](TKVDBEngine& e, const uint8_t*, size_t n, uint8_t level) {
    EXPECT_EQ(&e, GetEngineComponent());
    return std::vector<uint8_t>(n, level);
  });
  auto hooks = c->Engine().Hooks();
  ASSERT_TRUE(hooks->OnCompress);
  // The handler repeats the level once per input byte: 3 bytes at level 6 give {6, 6, 6}. It never
  // reads the data, so a null pointer will do.
  EXPECT_EQ(hooks->OnCompress(nullptr, 3, 6), (std::vector<uint8_t>{6, 6, 6}));
  c->SetOnCompress(nullptr);
  EXPECT_FALSE(c->Engine().Hooks()->OnCompress);
  // Keeps only tokens longer than two characters, so "of" must turn the flag from true to false.
  c->SetOnTextIndexTokenFilter([](TKVDBEngine&, std::string_view, std::string_view, std::string_view token,
                                  bool& include) { include = token.size() > 2; });
  bool include = true;
  c->Engine().Hooks()->OnTextIndexTokenFilter("ITEM", "NAME", "of", include);
  EXPECT_FALSE(include);
  // Restoring the defaults removes the event handlers together with their core hooks.
  c->SetDefaults();
  EXPECT_FALSE(c->Engine().Hooks()->OnTextIndexTokenFilter);
  EXPECT_TRUE(c->Engine().Hooks()->TriggerHandler);  // installed once, for good
}

TEST_F(EngineComponent, ServerEventsRunOnlyInServerMode) {
  int count_calls = 0;
  c->OnServerLogCount = [&](TKVDBEngine&, int32_t& n) { n = 3, ++count_calls; };
  // The handler is already set, but in client mode it is not called and the count stays 0.
  EXPECT_EQ(c->Engine().DoServerLogCount(), 0);
  c->SetEngineType(etServer);
  EXPECT_EQ(c->Engine().DoServerLogCount(), 3);
  c->OnServerLogCount = nullptr;
  EXPECT_EQ(c->Engine().DoServerLogCount(), 0);
  // One call in total: neither the request in client mode nor the one after the handler was
  // removed has reached it.
  EXPECT_EQ(count_calls, 1);
}

}  // namespace
}  // namespace kvdb

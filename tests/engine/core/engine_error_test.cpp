// Engine errors: every message and name, the raise routine with its context,
// the pending operating-system and socket codes, and the name tables.
#include "engine/core/engine_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/request_names.h"
#include "tests/engine/core/engine_error_expected.h"

namespace kvdb {
namespace {

// Drives the engine's error path from raise to catch: a code and its named arguments go in, and
// the exception's text, fields and system codes are compared with fixed expectations.
// Operating-system and socket codes are saved beforehand, and the next raise on the same thread
// picks them up and clears them. The context of a raise stays readable afterwards, so the engine
// object can build the message again from the code alone. Tests that depend on a pending code or
// on the context therefore set it first. The last two tests pin the name tables for requests and
// table versions.
ErrorArgs FullContext() {
  ErrorArgs a;
  a.table = "Customer";
  a.field = "Amount";
  a.index = "ByName";
  a.database = "Sales";
  a.user = "ann";
  a.message = "bad token";
  a.server = "10.0.0.7";
  a.procedure = "Recalc";
  a.event = "Nightly";
  a.line = 3;
  a.column = 14;
  return a;
}

// Raises and hands back the exception.
EKVDBEngineError Raised(uint16_t code, const ErrorArgs& args = {}) {
  // The exception is returned by value, so a test can inspect it after the handler has ended.
  try {
    RaiseError(code, args);
  } catch (const EKVDBEngineError& e) {
    return e;
  }
  // Reached when nothing was thrown. ADD_FAILURE is used because FAIL contains a plain return,
  // which does not compile in a function that returns a value.
  ADD_FAILURE() << "RaiseError returned";
  return EKVDBEngineError(ErrorContext{});
}

TEST(EngineError, EveryCodeHasItsNameAndFilledMessage) {
  TDataEngine engine;
  for (const auto& row : test::kExpectedErrors) {
    SCOPED_TRACE(row.code);
    // A raise uses up the pending number, so it is saved again for each row. Without this, a text
    // that quotes it, such as that of KVDB_OSUNKNOWN, would show 0 from the second row on.
    SavePendingOSError(1450);
    EKVDBEngineError e = Raised(row.code, FullContext());
    EXPECT_EQ(e.ErrorCode(), row.code);
    EXPECT_EQ(e.EngineMessage(), row.message);
    EXPECT_EQ(std::string(e.what()), "KVDB Engine Error # " + std::to_string(row.code) + " " + row.message);
    EXPECT_EQ(engine.GetErrorName(row.code), row.name);
    // The engine object answers the same message from the context left behind.
    EXPECT_EQ(engine.GetErrorMessage(row.code), row.message);
  }
}

TEST(EngineError, CodesWithoutMessageOrName) {
  TDataEngine engine;
  struct Case {
    uint16_t code;
    const char* name;
    const char* message;
  };
  // Name and text are looked up independently. KVDB_REMOTECALLBACK has a name but falls back to
  // the general text, 4711 has neither, and 11300 and 11307 have a text but no name.
  const Case cases[] = {
      {KVDB_REMOTECALLBACK, "KVDB_REMOTECALLBACK", "An unknown error occurred"},
      {4711, "", "An unknown error occurred"},
      {KVDB_NONE, "KVDB_NONE", "An unknown error occurred"},
      {11300, "", "The procedure 'Recalc' does not exist on the database server at '10.0.0.7'"},
      {11307, "", "The event 'Nightly' already exists on the database server at '10.0.0.7'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EKVDBEngineError e = Raised(c.code, FullContext());
    EXPECT_EQ(e.EngineMessage(), c.message);
    EXPECT_EQ(engine.GetErrorName(c.code), c.name);
  }
}

TEST(EngineError, DuplicateKeyAndParseErrorTexts) {
  EKVDBEngineError key = Raised(KVDB_KEYVIOL, {.table = "Customer", .index = "ByName"});
  EXPECT_STREQ(key.what(),
               "KVDB Engine Error # 9729 Duplicate key found in the index 'ByName' of the table 'Customer'");

  // The message argument is one part of the finished text: "Expected FROM" is placed between the
  // fixed words, and ErrorMessage() still gives back the bare argument.
  EKVDBEngineError parse = Raised(KVDB_SQLPARSE, {.message = "Expected FROM", .line = 3, .column = 14});
  EXPECT_STREQ(parse.what(), "KVDB Engine Error # 11949 SQL parsing error - Expected FROM at line 3, column 14");
  EXPECT_EQ(parse.ErrorLine(), 3);
  EXPECT_EQ(parse.ErrorColumn(), 14);
  EXPECT_EQ(parse.ErrorMessage(), "Expected FROM");

  EKVDBEngineError changed = Raised(KVDB_KEYORRECDELETED, {.table = "ITEM"});
  EXPECT_STREQ(changed.what(),
               "KVDB Engine Error # 8708 Record has been changed or deleted by another user, "
               "session, or table "
               "cursor in the table 'ITEM'");

  // With no arguments given, the text fields read as empty strings.
  EKVDBEngineError compress = Raised(KVDB_COMPRESS);
  EXPECT_EQ(compress.ErrorTableName(), "");
  EXPECT_STREQ(compress.what(), "KVDB Engine Error # 15001 Error compressing data");
}

TEST(EngineError, ExceptionCarriesTheWholeContext) {
  // The two pending codes differ, so an exchange of the operating-system and socket fields would
  // be noticed.
  SavePendingOSError(2);
  SavePendingSocketError(104);
  EKVDBEngineError e = Raised(KVDB_REMOTENOTAUTH, FullContext());
  EXPECT_EQ(e.OSErrorCode(), 2);
  EXPECT_EQ(e.SocketErrorCode(), 104);
  EXPECT_EQ(e.ErrorServerName(), "10.0.0.7");
  EXPECT_EQ(e.ErrorUserName(), "ann");
  EXPECT_EQ(e.ErrorDatabaseName(), "Sales");
  EXPECT_EQ(e.ErrorTableName(), "Customer");
  EXPECT_EQ(e.ErrorFieldName(), "Amount");
  EXPECT_EQ(e.ErrorIndexName(), "ByName");
  EXPECT_EQ(e.ErrorMessage(), "bad token");
  EXPECT_EQ(e.ErrorProcedureName(), "Recalc");
  EXPECT_EQ(e.ErrorEventName(), "Nightly");
  // The context can still be read after the exception has been caught.
  EXPECT_EQ(CurrentErrorContext().args.user, "ann");
}

TEST(EngineError, DatabaseErrorHandlersCatchEngineErrors) {
  bool caught = false;
  try {
    // Raised() would catch the derived type itself, so this test raises directly and lets a
    // handler for the base class do the catching.
    RaiseError(KVDB_TABLEEXISTS, {.table = "ITEM"});
  } catch (const EDatabaseError& e) {
    caught = true;
    EXPECT_STREQ(e.what(), "KVDB Engine Error # 13060 The table 'ITEM' already exists");
  }
  EXPECT_TRUE(caught);
}

TEST(EngineError, GetErrorCodeOfAnyException) {
  TDataEngine engine;
  // An exception_ptr keeps the exception alive beyond the catch block, so its code can be asked
  // for later.
  std::exception_ptr engine_error;
  try {
    RaiseError(KVDB_KEYVIOL);
  } catch (...) {
    engine_error = std::current_exception();
  }
  EXPECT_EQ(engine.GetErrorCode(engine_error), KVDB_KEYVIOL);
  // What is not an engine error maps to KVDB_OSUNKNOWN: a standard exception, a thrown int and an
  // empty pointer. The empty one needs its own answer because rethrowing it to learn its type is
  // undefined.
  EXPECT_EQ(GetErrorCode(std::make_exception_ptr(std::runtime_error("x"))), KVDB_OSUNKNOWN);
  EXPECT_EQ(GetErrorCode(std::make_exception_ptr(42)), KVDB_OSUNKNOWN);
  EXPECT_EQ(GetErrorCode(std::exception_ptr()), KVDB_OSUNKNOWN);
}

TEST(EngineError, RaiseWithThePartsArgumentListFillsTheSameContext) {
  TDataEngine engine;
  try {
    // The order is positional and easy to mix up: after the server come column and then line, so 7
    // is the column and 2 the line. Table, database and user come last. The values differ so that
    // a swap shows.
    engine.RaiseError(KVDB_REMOTENODBUSER, "srv", 7, 2, "ev", "proc", "msg", "idx", "fld", "tbl", "db", "usr");
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.EngineMessage(),
              "The database user 'usr' does not exist for the database 'db' on the database server "
              "at 'srv'");
    EXPECT_EQ(e.ErrorColumn(), 7);
    EXPECT_EQ(e.ErrorLine(), 2);
    EXPECT_EQ(e.ErrorEventName(), "ev");
    EXPECT_EQ(e.ErrorProcedureName(), "proc");
    EXPECT_EQ(e.ErrorIndexName(), "idx");
    EXPECT_EQ(e.ErrorFieldName(), "fld");
    EXPECT_EQ(e.ErrorTableName(), "tbl");
    // Returning from the handler leaves the FAIL below for the case where nothing was thrown.
    return;
  }
  FAIL() << "no exception";
}

TEST(EngineError, MessageIsCutTo254Characters) {
  // Two limits apply in turn. The 300-character name is first cut to 255 in the context. The text
  // then starts with the 11 characters of "The table '" and has room for 243 more, so the closing
  // quote and "already exists" fall away.
  std::string name(300, 'n');
  EKVDBEngineError e = Raised(KVDB_TABLEEXISTS, {.table = name});
  EXPECT_EQ(e.ErrorTableName().size(), 255u);  // context texts are short texts
  EXPECT_EQ(e.EngineMessage().size(), 254u);
  EXPECT_EQ(e.EngineMessage().substr(0, 11), "The table '");
}

TEST(EngineError, OSErrorNumberShowsOnceThenIsCleared) {
  SavePendingOSError(1450);
  EKVDBEngineError first = Raised(KVDB_OSUNKNOWN, {.table = "items.dat"});
  EXPECT_EQ(first.EngineMessage(),
            "An unknown operating system error 1450 occurred with the table or backup file 'items.dat'");
  EXPECT_EQ(first.OSErrorCode(), 1450);
  // The raise moved the number into the exception and cleared both pending codes, which is why the
  // next raise reports 0 instead of the stale 1450.
  EXPECT_EQ(PendingOSError(), 0u);
  EXPECT_EQ(PendingSocketError(), 0u);
  EKVDBEngineError later = Raised(KVDB_OSUNKNOWN, {.table = "other.dat"});
  EXPECT_EQ(later.OSErrorCode(), 0);
  EXPECT_EQ(later.EngineMessage(),
            "An unknown operating system error 0 occurred with the table or backup file 'other.dat'");
}

TEST(EngineError, PendingCodesBelongToTheirThread) {
  // Clears what an earlier test on this thread may have left, since the raise below must report 0.
  SavePendingOSError(0);
  // The two promises force the order: the other thread saves its codes, this thread raises, and
  // then the other thread raises.
  std::promise<void> saved;
  std::promise<void> raised_here;
  auto other = std::async(std::launch::async, [&] {
    SavePendingOSError(28);
    SavePendingSocketError(111);
    saved.set_value();
    // The wait is bounded, so the thread still finishes if the main test gives up before giving
    // the signal.
    raised_here.get_future().wait_for(std::chrono::seconds(10));
    return Raised(KVDB_WRITEERR, {.table = "t.dat"});
  });
  ASSERT_EQ(saved.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // This thread's raise must not take the other thread's failure.
  EKVDBEngineError mine = Raised(KVDB_READERR, {.table = "mine.dat"});
  // With codes shared by the whole process, this raise would have reported 28 and 111 and left
  // zeros for the other thread.
  EXPECT_EQ(mine.OSErrorCode(), 0);
  EXPECT_EQ(mine.SocketErrorCode(), 0);
  raised_here.set_value();
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EKVDBEngineError theirs = other.get();
  EXPECT_EQ(theirs.OSErrorCode(), 28);
  EXPECT_EQ(theirs.SocketErrorCode(), 111);
}

TEST(EngineError, SaveOSErrorMapsErrnoByMeaning) {
  struct Case {
    int err;
    uint16_t code;
  };
  // Five errno values have an engine code of their own. EIO stands for the rest and falls back to
  // KVDB_OSUNKNOWN.
  const Case cases[] = {
      {ENOENT, KVDB_OSENOENT}, {EMFILE, KVDB_OSEMFILE}, {EACCES, KVDB_OSEACCES},
      {EBADF, KVDB_OSEBADF},   {ENOMEM, KVDB_OSENOMEM}, {EIO, KVDB_OSUNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // errno is set directly before the call because a library call in between could change it.
    errno = c.err;
    EXPECT_EQ(SaveOSError(), c.code);
    EXPECT_EQ(PendingOSError(), uint32_t(c.err));  // the system's own number is kept
  }
  // Keeps the last number from turning up in a later raise on this thread.
  SavePendingOSError(0);
}

TEST(EngineError, ConcurrentRaisesEachKeepTheirOwnContext) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::future<int>> results;
  for (int t = 0; t < kThreads; ++t) {
    results.push_back(std::async(std::launch::async, [t] {
      int bad = 0;
      std::string table = "table" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // Each thread uses its own code and table, so a mixed-up context is visible: thread 2
        // raises KVDB_READLOCK + 2 for "table2".
        EKVDBEngineError e = Raised(uint16_t(KVDB_READLOCK + t), {.table = table});
        if (e.ErrorCode() != KVDB_READLOCK + t || e.ErrorTableName() != table) ++bad;
        // The finished text must name this thread's table as well, which shows that it was not
        // built from another thread's arguments.
        if (e.EngineMessage().find(table) == std::string::npos) ++bad;
      }
      return bad;
    }));
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(r.get(), 0);
  }
}

TEST(EngineError, ContextRoutines) {
  TDataEngine engine;
  ErrorContext c;
  c.code = KVDB_INVALIDFILTER;
  c.args = {.table = "ITEM", .message = "Expected )", .line = 1, .column = 9};
  engine.SetErrorContext(c);
  EXPECT_EQ(engine.GetErrorMessage(KVDB_INVALIDFILTER),
            "Filter error for the table 'ITEM' - Expected ) at line 1, column 9");
  engine.ClearErrorContext();
  // Clearing empties the arguments but does not disable the text, so the blank message leaves two
  // spaces before "at" and the numbers read 0.
  EXPECT_EQ(engine.GetErrorMessage(KVDB_INVALIDFILTER), "Filter error for the table '' -  at line 0, column 0");
  // The lock is re-entrant: a thread that holds it may still raise.
  engine.LockErrorContext();
  // EXPECT_THROW swallows the exception and does not leave the test on failure, so the unlock
  // below is reached either way.
  EXPECT_THROW(RaiseError(KVDB_EOF), EKVDBEngineError);
  engine.UnlockErrorContext();
}

TEST(EngineError, RaiseFromAContextFilledElsewhere) {
  // The remote client passes a server's error on: context first, then the raise.
  ErrorContext c;
  c.socket_error = 0;
  c.args = {.database = "Sales", .user = "bob", .server = "db1"};
  // The context's own code is left unset; the code given to RaiseEngineError picks the text, and
  // the stored arguments fill it.
  SetErrorContext(c);
  try {
    RaiseEngineError(KVDB_REMOTENOTAUTH);
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.EngineMessage(),
              "The user 'bob' is not authorized to perform this operation with the database "
              "'Sales' on the "
              "database server at 'db1'");
    return;
  }
  FAIL() << "no exception";
}

TEST(RequestNames, NamedCodesAndGaps) {
  TDataEngine engine;
  EXPECT_EQ(engine.GetRequestName(1), "REQUEST_PING");
  // Request codes have gaps, and a code without a name answers an empty text.
  EXPECT_EQ(engine.GetRequestName(2), "");
  EXPECT_EQ(engine.GetRequestName(0), "REQUEST_CONNECTPARAMS");
  EXPECT_EQ(engine.GetRequestName(780), "REQUEST_CALLBACKRESPONSE");
  EXPECT_EQ(engine.GetRequestName(1251), "REQUEST_PROCEDURE");
  EXPECT_EQ(engine.GetRequestName(1360), "REQUEST_DELETERECORDBLOCK");
  EXPECT_EQ(engine.GetRequestName(1361), "");
  EXPECT_EQ(engine.GetRequestName(65535), "");
  int named = 0;
  // The counter is wider than the code: a uint16_t would wrap from 65535 to 0 and the loop would
  // never end.
  for (uint32_t code = 0; code <= 65535; ++code) {
    if (!RequestName(uint16_t(code)).empty()) ++named;
  }
  // A pinned total, so adding or removing a request name means changing this number too.
  EXPECT_EQ(named, 153);
}

TEST(TableVersions, TextsAndKnownVersions) {
  TDataEngine engine;
  // The position is the stored version number, so 3 reads "1.08" and 6 reads "4.00". A new version
  // must extend this array, the loop bound, the first unknown number and the current version
  // checked below.
  const char* texts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  for (uint8_t v = 0; v <= 6; ++v) {
    EXPECT_EQ(engine.GetVersionText(v), texts[v]);
    EXPECT_TRUE(engine.IsKnownVersion(v));
  }
  EXPECT_EQ(engine.GetVersionText(7), "");
  EXPECT_FALSE(engine.IsKnownVersion(7));
  EXPECT_FALSE(engine.IsKnownVersion(255));
  EXPECT_EQ(kCurrentTableVersion, 6);
}

}  // namespace
}  // namespace kvdb

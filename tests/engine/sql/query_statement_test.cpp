// The statement handle: registration, prepare figures, parameters, plan,
// callbacks and the execution error of kinds this engine does not run yet.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/expr/parser.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

// The offset names the start of the slot, which is its not-null byte; the four bytes of the value
// follow it. Consecutive integers therefore lie at offsets 0, 5 and 10.
FieldDescriptor IntegerParam(uint16_t offset) {
  FieldDescriptor d;
  d.data_type = dtInteger;
  d.physical_size = 4;
  d.offset = offset;
  return d;
}

// One 4-byte integer value per offset, each behind its not-null byte.
std::vector<uint8_t> IntegerBuffer(const std::vector<int32_t>& values) {
  // The third value, for example, has its flag at byte 10 and its number in bytes 11 to 14.
  std::vector<uint8_t> buffer(values.size() * 5);
  for (size_t i = 0; i < values.size(); ++i) {
    buffer[i * 5] = 1;
    PutI32(&buffer[i * 5 + 1], values[i]);
  }
  return buffer;
}

class QueryStatementTest : public SqlTest {
 protected:
  // Executes and returns the engine error, which every kind raises for now.
  EKVDBEngineError ExecuteError(TQueryStatement& s, const std::vector<FieldDescriptor>& params = {},
                                const std::vector<uint8_t>& buffer = {}, bool want_plan = false) {
    // The plan string is local and thrown away; tests that want the plan read it from the handle
    // after the error.
    try {
      std::string plan;
      s.Execute(params, buffer.data(), buffer.size(), want_plan, &plan);
    } catch (const EKVDBEngineError& e) {
      return e;
    }
    ADD_FAILURE() << "execution did not fail";
    // ADD_FAILURE only records the failure and goes on, and there is no engine error to return, so
    // the test is left by an exception.
    throw std::runtime_error("no error");
  }
};

TEST_F(QueryStatementTest, RegistersWithItsFolderForItsLifetime) {
  EXPECT_EQ(folder_->StatementCount(), 0u);
  {
    // Both handles live in the inner block, so leaving it destroys them and the count must fall
    // back to zero.
    auto s = NewStatement();
    auto t = NewStatement();
    EXPECT_EQ(folder_->StatementCount(), 2u);
    EXPECT_TRUE(TSafeObject::IsValid(s.get()));
  }
  EXPECT_EQ(folder_->StatementCount(), 0u);
}

TEST_F(QueryStatementTest, MaxRowCountStartsWithoutLimit) {
  auto s = NewStatement();
  EXPECT_EQ(s->MaxRowCount(), -1);
  s->Parse("SELECT a FROM t");
  EXPECT_EQ(s->Query()->MaxRowCount, -1);  // a caller that never sets it gets every row
  // The limit is set once after parsing, where it has to reach the existing model, and once before
  // parsing, where the kind of statement decides whether it is taken over.
  s->SetMaxRowCount(5);
  EXPECT_EQ(s->Query()->MaxRowCount, 5);
  auto d = NewStatement();
  d->SetMaxRowCount(5);
  d->Parse("DELETE FROM t");
  EXPECT_EQ(d->Query()->MaxRowCount, -1);  // only a SELECT is limited
}

TEST_F(QueryStatementTest, PrepareFillsTheHandleFigures) {
  struct Case {
    const char* sql;
    uint8_t kind;
    const char* table_name;
    int32_t params;
    bool select_all;
  };
  // The table name is stripped of folder and extension, so [sub/y.dat] gives y, and a SELECT
  // reports none. Markers inside a sub-query count towards the whole statement, hence 2 in the
  // second case.
  const Case cases[] = {
      {"SELECT * FROM t", skSelect, "", 0, true},
      {"SELECT a FROM t WHERE a = ? AND b IN (SELECT b FROM u WHERE c = ?)", skSelect, "", 2, false},
      {"INSERT INTO data\\parts VALUES (?, ?, ?)", skInsert, "parts", 3, false},
      {"UPDATE t SET a = ?", skUpdate, "t", 1, false},
      {"DELETE FROM [items.dat]", skDelete, "items", 0, false},
      {"DROP TABLE x", skDropTable, "x", 0, false},
      {"CREATE INDEX i ON [sub/y.dat] (a)", skCreateIndex, "y", 0, false},
      {"START TRANSACTION", skStartTransaction, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = NewStatement();
    s->Parse(c.sql);
    EXPECT_EQ(s->StatementKind(), c.kind);
    EXPECT_EQ(s->TableName(), c.table_name);
    EXPECT_EQ(s->ParamCount(), c.params);
    EXPECT_EQ(int32_t(s->Params().size()), c.params);
    EXPECT_EQ(s->SelectAll(), c.select_all);
  }
}

TEST_F(QueryStatementTest, ParseErrorsCountFromFirstLineAndColumnBase) {
  EXPECT_EQ(Failure("SELECT a FROM t TOP x"),
            (SqlFailure{KVDB_SQLPARSE, "Expected Integer but instead found x in SELECT SQL statement", 1, 21}));
  // The column base shifts the first line only.
  EXPECT_EQ(Failure("SELECT a FROM t TOP x", 10, 5),
            (SqlFailure{KVDB_SQLPARSE, "Expected Integer but instead found x in SELECT SQL statement", 10, 25}));
  // The error is on the third line, so 10 + 2 = 12, and the x is at column 7 with no base added.
  // CR LF and a lone LF each count as one line break.
  EXPECT_EQ(Failure("SELECT a\r\nFROM t\n  TOP x", 10, 5),
            (SqlFailure{KVDB_SQLPARSE, "Expected Integer but instead found x in SELECT SQL statement", 12, 7}));
  // No failure is raised here if the parse succeeds; the same text was already shown to fail at
  // the top of the test.
  try {
    NewStatement()->Parse("SELECT a FROM t TOP x");
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorDatabaseName(), folder_->GetDisplayName());
    // The engine message wraps the plain message with the kind of error and the position, which
    // the plain message leaves out.
    EXPECT_EQ(e.EngineMessage(),
              "SQL parsing error - Expected Integer but instead found x in SELECT SQL statement at line 1, column 21");
  }
}

TEST_F(QueryStatementTest, AnUnpreparedStatementRaisesTheExecutionError) {
  auto unprepared = NewStatement();
  // Neither Parse nor Prepare was called, so the handle has no statement at all. The error must
  // still name the database.
  EKVDBEngineError e = ExecuteError(*unprepared);
  EXPECT_EQ(e.ErrorCode(), KVDB_SQLEXEC);
  EXPECT_EQ(e.ErrorDatabaseName(), folder_->GetDisplayName());
}

TEST_F(QueryStatementTest, FewerValuesThanMarkersAreRefused) {
  auto s = NewStatement();
  s->Parse("SELECT a FROM t WHERE a = ? AND b = ?");
  // The checks below index the first two parameters, so the test stops here if the count is wrong.
  ASSERT_EQ(s->ParamCount(), 2);
  // A missing value would silently keep the previous run's value.
  EKVDBEngineError e = ExecuteError(*s, {IntegerParam(0)}, IntegerBuffer({7}));
  EXPECT_EQ(e.ErrorCode(), KVDB_SQLEXEC);
  EXPECT_EQ(e.ErrorMessage(), "The statement has 2 parameters but 1 values were given");
  EXPECT_TRUE(s->Params()[0]->IsNull);  // nothing was bound

  // Surplus values are ignored, as a script's shared parameter list needs.
  e = ExecuteError(*s, {IntegerParam(0), IntegerParam(5), IntegerParam(10)}, IntegerBuffer({7, 8, 9}));
  // This run fails too, as the statement was only parsed. What matters is that the count is no
  // longer the complaint and that binding came before the failure, so 7 and 8 can be read back.
  EXPECT_EQ(e.ErrorMessage().find("parameters but"), std::string::npos) << e.ErrorMessage();
  EXPECT_EQ(GetI32(s->Params()[0]->Value()), 7);
  EXPECT_EQ(GetI32(s->Params()[1]->Value()), 8);
  EXPECT_FALSE(s->Params()[1]->IsNull);
}

TEST_F(QueryStatementTest, ParameterValuesAreBoundFromTheirDescriptors) {
  auto s = NewStatement();
  s->Parse("UPDATE t SET a = ?, b = ?, c = ?, d = ?");
  ParamValues values;
  std::vector<FieldDescriptor>& params = values.descriptors;
  // Each slot is one flag byte plus its size: 0 to 4 for the integer, 5 to 11 for the string, 12
  // to 20 and 21 to 29 for the two BLOBs. That makes the 30 bytes of the record.
  params.resize(4);
  params[0] = IntegerParam(0);
  params[1].data_type = dtString;
  params[1].physical_size = 6;
  params[1].offset = 5;
  // BLOB slots name their bytes by index into the list that travels along.
  const std::string memo = "long text";
  // The entries are listed in the opposite order to their parameters: the third parameter names
  // entry 1 and the fourth entry 0. A binding that went by position instead of by index would mix
  // them up.
  values.blobs = {{1, 2, 3}, std::vector<uint8_t>(memo.begin(), memo.end())};
  params[2].data_type = dtBlob;
  params[2].sub_type = dstMemo;
  params[2].physical_size = 8;
  params[2].offset = 12;
  params[3].data_type = dtBlob;
  params[3].physical_size = 8;
  params[3].offset = 21;
  std::vector<uint8_t>& buffer = values.record;
  buffer.assign(30, 0);
  buffer[0] = 0;  // NULL
  buffer[5] = 1;
  // The literal is three letters, two written zeros and its own terminator, exactly the six bytes
  // copied.
  std::memcpy(&buffer[6], "abc\0\0", 6);
  buffer[12] = 1;
  // A BLOB slot holds the length in the four bytes after the flag and the index into the list in
  // the next four.
  PutU32(&buffer[13], uint32_t(memo.size()));
  PutU32(&buffer[17], 1);
  buffer[21] = 1;
  PutU32(&buffer[22], 3);
  PutU32(&buffer[26], 0);
  // Captures by reference, so each call runs with whatever the values hold at that moment; the
  // loop at the end relies on this.
  auto error = [&] {
    try {
      s->Execute(values, false, nullptr);
    } catch (const EKVDBEngineError& e) {
      return e.ErrorMessage();
    }
    return std::string("no error");
  };
  // Only parsed: the values are bound before the run finds nothing to run.
  EXPECT_EQ(error(), "The statement has not been prepared");
  const auto& p = s->Params();
  EXPECT_TRUE(p[0]->IsNull);
  EXPECT_EQ(p[1]->ValueText(), "abc");
  EXPECT_EQ(p[1]->Size, 6u);
  EXPECT_EQ(p[2]->ValueText(), memo);
  // A memo is one byte larger than its nine characters, so 10, while the plain BLOB below keeps
  // its exact length of 3.
  EXPECT_EQ(p[2]->Size, memo.size() + 1);
  EXPECT_EQ(p[3]->Size, 3u);
  EXPECT_EQ(std::memcmp(p[3]->Value(), values.blobs[0].data(), 3), 0);

  // Whatever a client sends is checked before a byte is read.
  struct Bad {
    std::function<void(ParamValues&)> spoil;
    const char* message;
  };
  // Messages number parameters from 1, so descriptor 1 is parameter 2. Offset 65535 tests the
  // bounds check for overflow: with 7 bytes added, a 16-bit sum would come round to 6 and seem to
  // lie inside the 30 bytes. The index 0xFFFFFFFF does the same for 32 bits, and the last case
  // claims 1000000 bytes for an entry of 3.
  const Bad bad[] = {
      {[](ParamValues& v) { v.descriptors[1].offset = 40; }, "The value of parameter 2 lies outside its buffer"},
      {[](ParamValues& v) { v.descriptors[1].offset = 65535; }, "The value of parameter 2 lies outside its buffer"},
      {[](ParamValues& v) { v.descriptors[1].physical_size = 2000; },
       "The value of parameter 2 has a size that does not fit its data type"},
      {[](ParamValues& v) { v.descriptors[0].physical_size = 2; },
       "The value of parameter 1 has a size that does not fit its data type"},
      {[](ParamValues& v) { v.descriptors[0].data_type = 77; },
       "The value of parameter 1 has a data type the engine does not know"},
      {[](ParamValues& v) { PutU32(&v.record[17], 2); }, "The value of parameter 3 names no entry of the BLOB list"},
      {[](ParamValues& v) { PutU32(&v.record[17], 0xFFFFFFFF); },
       "The value of parameter 3 names no entry of the BLOB list"},
      {[](ParamValues& v) { PutU32(&v.record[22], 1000000); },
       "The value of parameter 4 differs in length from its entry of the BLOB list"},
  };
  // Each case starts again from this intact copy, so exactly one thing is wrong per run and the
  // message can be tied to it.
  const ParamValues good = values;
  for (const Bad& b : bad) {
    values = good;
    b.spoil(values);
    EXPECT_EQ(error(), b.message);
  }
}

TEST_F(QueryStatementTest, EachExecutionStartsANewPlan) {
  auto s = NewStatement();
  s->Parse("SELECT a FROM t");
  ExecuteError(*s, {}, {}, true);
  const std::vector<std::string> first = s->Plan();
  // The run fails before a trailer is written, so the plan is the six header entries alone.
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0], std::string(80, '='));
  EXPECT_EQ(first[1], "SQL statement (Executed with 4.25 Build 5)");
  EXPECT_EQ(first[4], "SELECT a FROM t");
  ExecuteError(*s, {}, {}, true);
  EXPECT_EQ(s->Plan(), first);  // not appended to the first run's lines
  // A run without a plan also clears the lines of the run before, so no stale plan remains on the
  // handle.
  ExecuteError(*s, {}, {}, false);
  EXPECT_TRUE(s->Plan().empty());
}

TEST_F(QueryStatementTest, PlanShowsThePasswordAsAsterisks) {
  auto s = NewStatement();
  // The doubled quote stands for one in the password, which has 11 characters. The mask covers the
  // 12 characters as written, so it shows 12 asterisks; the blanks at the end are cut.
  s->Parse("SELECT a FROM t ENCRYPTED WITH 'it''s secret'   ");
  EXPECT_EQ(s->Query()->Password, "it's secret");
  ExecuteError(*s, {}, {}, true);
  ASSERT_GE(s->Plan().size(), 5u);
  EXPECT_EQ(s->Plan()[4], "SELECT a FROM t ENCRYPTED WITH '************'");
  auto c = NewStatement();
  // Here the password sits inside the parentheses of the column list, with more text after it that
  // must survive the masking. The model gives the masked text without a run.
  c->Parse("CREATE TABLE t (a INTEGER ENCRYPTED WITH 'pw' USER MAJOR VERSION 2)");
  EXPECT_EQ(c->Query()->MaskedStatementText(), "CREATE TABLE t (a INTEGER ENCRYPTED WITH '**' USER MAJOR VERSION 2)");
  // Operands and sub-queries carry their own tail options.
  auto u = NewStatement();
  // Three passwords at different depths are each masked to their own length: 3, 3 and 5.
  u->Parse(
      "SELECT a FROM t WHERE a IN (SELECT b FROM u ENCRYPTED WITH 'one') "
      "UNION SELECT c FROM v ENCRYPTED WITH 'two' ENCRYPTED WITH 'three'");
  EXPECT_EQ(u->Query()->MaskedStatementText(),
            "SELECT a FROM t WHERE a IN (SELECT b FROM u ENCRYPTED WITH '***') "
            "UNION SELECT c FROM v ENCRYPTED WITH '***' ENCRYPTED WITH '*****'");
}

TEST_F(QueryStatementTest, CallbacksRunOnlyWhenInstalledAndFollowTheirThread) {
  auto s = NewStatement();
  // The starting values are mixed on purpose, so a call that reset the flags to a fixed value
  // would be noticed.
  bool abort = true, go_on = false, stop = true;
  s->DoAbortProgress(10, abort);
  s->DoDataLost(1, "x", go_on, stop);
  EXPECT_TRUE(abort);  // without a routine the flags keep their values
  EXPECT_FALSE(go_on);
  EXPECT_TRUE(stop);

  std::vector<std::string> seen;
  int context_a = 0, context_b = 0;
  // The context pointer is handed back on every call. The callback records whether it is still the
  // one it was installed with.
  s->SetProgressCallback(&context_a, [&](void* ctx, uint16_t percent) {
    seen.push_back((ctx == &context_a ? "a" : "other") + std::to_string(percent));
  });
  s->SetAbortProgressCallback(&context_a, [&](void* ctx, uint16_t, bool& a) { a = ctx == &context_a; });
  s->SetLogCallback(&context_b, [&](void* ctx, std::string_view m) { seen.push_back(std::string(m)); });
  s->DoProgress(50);
  abort = false;
  s->DoAbortProgress(60, abort);
  EXPECT_TRUE(abort);
  s->DoLog("line");
  // Rebinding replaces the context but keeps the routines, so the next progress call reports
  // "other". The cast pointer is only compared by the callbacks, so any distinct address will do.
  s->RebindCallbacks(reinterpret_cast<TServerThread*>(&context_b));
  s->DoProgress(70);
  // Installing a null routine removes the log callback, and the line logged next must not turn up
  // in the list.
  s->SetLogCallback(nullptr, nullptr);
  s->DoLog("gone");
  EXPECT_EQ(seen, (std::vector<std::string>{"a50", "line", "other70"}));
}

TEST_F(QueryStatementTest, EachKindAsksForItsRight) {
  std::vector<int> asked;
  // The handler only notes the number it is asked for, so the list shows both which right each
  // statement needs and the order of the questions.
  session_->SetRightCheckHandler([&](std::string_view database, uint8_t right) {
    EXPECT_EQ(database, "Test");
    asked.push_back(right);
  });
  const char* texts[] = {"SELECT a FROM t",
                         "INSERT INTO t VALUES (1)",
                         "UPDATE t SET a = 1",
                         "DELETE FROM t",
                         "CREATE TABLE t (a INTEGER)",
                         "ALTER TABLE t DROP a",
                         "EMPTY TABLE t",
                         "OPTIMIZE TABLE t",
                         "EXPORT TABLE t TO x",
                         "IMPORT TABLE t FROM x",
                         "VERIFY TABLE t",
                         "REPAIR TABLE t",
                         "UPGRADE TABLE t",
                         "DROP TABLE t",
                         "RENAME TABLE t TO u",
                         "CREATE INDEX i ON t (a)",
                         "DROP INDEX t.i",
                         "START TRANSACTION",
                         "ROLLBACK",
                         "COMMIT"};
  for (const char* text : texts) {
    auto s = NewStatement();
    s->Parse(text);
    // Asked directly on the parsed model, so none of the tables named in the texts has to exist.
    s->Query()->CheckRight(folder_);
  }
  // Twenty statements give 17 entries, because START TRANSACTION, ROLLBACK and COMMIT ask for no
  // right. Some kinds share one: EMPTY asks for the same as DELETE, EXPORT for the same as SELECT,
  // and IMPORT for the same as INSERT.
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 3, 4, 5, 3, 8, 0, 1, 8, 8, 8, 6, 7, 4, 6}));
}

TEST_F(QueryStatementTest, SecondPrepareStartsFromAnEmptyModel) {
  auto s = NewStatement();
  s->Parse("SELECT a FROM t WHERE a = ?");
  // The parameter, the kind and the table name of the first text must all be gone, or a reused
  // handle would demand a value that DELETE has no marker for.
  s->Parse("DELETE FROM u");
  EXPECT_EQ(s->StatementKind(), skDelete);
  EXPECT_EQ(s->ParamCount(), 0);
  EXPECT_EQ(s->TableName(), "u");
}

}  // namespace
}  // namespace kvdb::test

namespace kvdb::test {
namespace {

// A remote link that answers from fixed replies and records its calls.
class FakeRemoteLink : public RemoteStatementLink {
 public:
  // The list is held by reference and written to even while the link is being released, so it must
  // outlive the link.
  explicit FakeRemoteLink(std::vector<std::string>& calls) : calls_(calls) {}
  Prepared Prepare(TQueryStatement&, std::string_view text, int32_t first_line, int32_t column_base) override {
    calls_.push_back("prepare " + std::string(text) + " " + std::to_string(first_line) + "," +
                     std::to_string(column_base));
    return reply;
  }
  Executed Execute(TQueryStatement&, const ParamValues& params, bool want_plan, bool, bool, bool) override {
    calls_.push_back("execute " + std::to_string(params.descriptors.size()) + (want_plan ? " plan" : ""));
    Executed e;
    e.execution_time = 0.5;
    e.rows_affected = 3;
    e.plan_text = "remote plan";
    // Not a real cursor, just a pointer that is not null, so the test can tell that the handle
    // withholds it for an UPDATE. It must not be dereferenced.
    e.result_cursor = reinterpret_cast<TDataCursor*>(this);  // a mirror the link would own
    return e;
  }
  void SaveResult(TQueryStatement&, std::string_view database, std::string_view table, bool) override {
    calls_.push_back("save " + std::string(database) + "." + std::string(table));
  }
  TDataCursor* ResultCursor(TQueryStatement&) override { return nullptr; }
  void Free(TQueryStatement&) noexcept override { calls_.push_back("free"); }

  Prepared reply;

 private:
  std::vector<std::string>& calls_;
};

TEST_F(SqlTest, RemoteHandleHandsEveryOperationToItsLink) {
  // Declared outside the block so that it is still there when the handle's destruction records the
  // final call.
  std::vector<std::string> calls;
  {
    auto link = std::make_unique<FakeRemoteLink>(calls);
    // Ownership moves to the handle below; the plain pointer is there to fill in the reply
    // beforehand.
    FakeRemoteLink* fake = link.get();
    fake->reply.kind = skUpdate;
    fake->reply.param_count = 2;
    fake->reply.table_name = "t";
    TQueryStatement s(folder_, std::move(link));
    EXPECT_TRUE(s.IsRemote());
    // A remote handle has no local model, so the figures checked below can only come from the
    // link's reply.
    EXPECT_EQ(s.Query(), nullptr);
    s.Prepare("UPDATE t SET a = ?, b = ?", 3, 7);
    EXPECT_EQ(s.StatementKind(), skUpdate);
    EXPECT_EQ(s.ParamCount(), 2);
    EXPECT_EQ(s.TableName(), "t");
    std::string plan;
    // Only a SELECT hands back the mirrored cursor.
    EXPECT_EQ(s.Execute({FieldDescriptor(), FieldDescriptor()}, nullptr, 0, true, &plan), nullptr);
    EXPECT_EQ(plan, "remote plan");
    EXPECT_EQ(s.RowsAffected(), 3);
    EXPECT_EQ(s.ExecutionTime(), 0.5);
    s.SaveResult("db", "copy", false);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare UPDATE t SET a = ?, b = ? 3,7", "execute 2 plan", "save db.copy",
                                             "free"}));
}

}  // namespace
}  // namespace kvdb::test

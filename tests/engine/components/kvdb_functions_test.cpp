// Custom functions declared through the engine component: their arguments as
// a parameter list, their results converted to the declared type, calls in
// filters with NULL arguments, and declarations too large for the engine's
// table refused when the engine starts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_function_adapter.h"
#include "engine/components/kvdb_params.h"
#include "engine/core/coding.h"
#include "engine/core/error_codes.h"
#include "engine/expr/value.h"
#include "tests/engine/components/component_test_util.h"
#include "tests/support/cursor_data_set.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using db::Value;

// Builds a declaration from plain type codes. The parameters all get subtype 0, and only the
// result can be given another one.
TKVDBFunction Function(const std::string& name, uint8_t result, std::vector<uint8_t> args, uint8_t result_sub = 0) {
  TKVDBFunction f;
  f.Name = name;
  f.ResultType = result;
  f.ResultSubType = result_sub;
  for (uint8_t a : args) f.Params.push_back({a, 0});
  return f;
}

// The base that holds the engine component comes first, so it is built before the cursor fixture
// and destroyed after it.
class FunctionTest : public test::EngineComponentHolder, public test::CursorTest {
 protected:
  FunctionTest() {
    CreateTableFiles("items", test::MakeStructure(test::ItemFields()));
    auto c = OpenCursor("items");
    std::vector<uint8_t> rec(c->GetRecordSize());
    const struct {
      int32_t id;
      const char* name;
      int32_t qty;  // 0: NULL
    } rows[] = {{1, "bolt", 1}, {2, "nut", 2}, {3, "pin", 3}, {4, "", 0}};
    for (const auto& r : rows) {
      // The buffer is reused for each row. Without the reset row 4 would keep "pin" and 3 from the
      // row before instead of NULL in both columns.
      c->InitRecord(rec.data());
      test::SetInt(*c, rec.data(), 1, r.id);
      if (*r.name) test::SetText(*c, rec.data(), 2, r.name);
      if (r.qty) test::SetInt(*c, rec.data(), 3, r.qty);
      c->AppendRecord(rec.data());
    }
  }

  // Rows of the table the filter passes, as their IDs.
  std::vector<int32_t> Passing(const std::string& filter) {
    auto c = OpenCursor("items");
    // The filter has to be active before the cursor is placed at the beginning, so that the first
    // record read is already filtered.
    c->ActivateFilter(c->AddFilter(filter));
    std::vector<uint8_t> rec(c->GetRecordSize());
    std::vector<int32_t> ids;
    c->SetToBegin();
    while (c->GetNextRecord(rec.data()) == kStatusOk) ids.push_back(test::GetInt(*c, rec.data(), 1));
    return ids;
  }
};

TEST_F(FunctionTest, FunctionsAnswerInFiltersWithTheirArguments) {
  engine_->SetFunctions({Function("DoubleIt", dtInteger, {dtInteger}), Function("Tag", dtString, {dtString}),
                         Function("LongText", dtString, {}), Function("Big", dtLargeInt, {dtInteger}),
                         Function("Half", dtFloat, {dtInteger, dtString})});
  // Hands the declarations to the core directly, so the functions can be called without starting
  // the engine.
  engine_->Engine().LoadFunctionList();
  std::vector<std::string> calls;
  // Function names arrive in upper case however they were declared. The result starts as NULL and
  // stays so unless the handler assigns a value.
  engine_->SetOnCustomFunction([&](TKVDBEngine& sender, const std::string& name, TKVDBParams& params, Value& result) {
    EXPECT_EQ(&sender, engine_);
    EXPECT_TRUE(result.IsNull());
    if (name == "DOUBLEIT") {
      // A column argument is named after its table, column and position.
      EXPECT_EQ(params.RawItem(0).Name(), "items_Qty_1");
      if (!params[0].IsNull()) result = Value(params[0].GetAsInteger() * 2);  // NULL in, NULL out
    } else if (name == "TAG") {
      // A NULL argument does not keep the function from being called: row 4 arrives here as
      // "null".
      calls.push_back(params[0].IsNull() ? "null" : params[0].GetAsString());
      result = Value("<" + params[0].GetAsString() + ">");
    } else if (name == "LONGTEXT") {
      result = Value(std::string(600, 'x'));
    } else if (name == "BIG") {
      if (!params[0].IsNull()) result = Value(int64_t(params[0].GetAsInteger()) << 33);
    } else if (name == "HALF") {
      // A constant has no column to be named after, so it is called by its position, counted from
      // 1.
      EXPECT_EQ(params.RawItem(1).Name(), "Param_2");
      EXPECT_EQ(params[1].GetAsString(), "abc");  // trailing blanks go
      result = Value(params[0].GetAsInteger() / 2.0);
    }
  });
  // Quantities 1, 2 and 3 become 2, 4 and 6, so rows 2 and 3 pass. Row 4 gives NULL, which is not
  // greater than 2.
  EXPECT_EQ(Passing("DoubleIt(Qty) > 2"), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(Passing("DoubleIt(Qty) IS NULL"), (std::vector<int32_t>{4}));
  EXPECT_EQ(Passing("Tag(Name) = '<nut>'"), (std::vector<int32_t>{2}));
  // Each row's argument reaches the handler (a passing row may be read again).
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()), (std::set<std::string>{"bolt", "nut", "pin", "null"}));
  // A text result is cut at 512 characters, never written past its value.
  EXPECT_EQ(Passing("LENGTH(LongText()) = 512"), (std::vector<int32_t>{1, 2, 3, 4}));
  // 1 shifted left by 33 is 8589934592, so row 1 is equal and not greater. The value would not fit
  // in 32 bits.
  EXPECT_EQ(Passing("Big(Qty) > 8589934592"), (std::vector<int32_t>{2, 3}));
  // Only quantity 3 gives 3 / 2.0 = 1.5.
  EXPECT_EQ(Passing("Half(Qty, 'abc  ') = 1.5"), (std::vector<int32_t>{3}));
  // A failing handler makes the value NULL; the filter goes on.
  engine_->SetOnCustomFunction(
      [](TKVDBEngine&, const std::string&, TKVDBParams&, Value&) { throw std::runtime_error("broken"); });
  EXPECT_EQ(Passing("DoubleIt(Qty) IS NULL"), (std::vector<int32_t>{1, 2, 3, 4}));
}

// Every result kind against the declared types.
TEST(FunctionResult, ConvertsToTheDeclaredType) {
  struct Case {
    Value result;
    uint8_t type;
    // False means that the conversion yields no value, for a NULL result as well as for one that
    // does not fit the type, such as "abc" for an integer.
    bool has_value;
    std::vector<uint8_t> bytes;  // checked when given
  };
  // The expected bytes are written with the engine's own coding functions, so the table does not
  // depend on a byte order spelled out by hand.
  auto i32 = [](int32_t v) {
    std::vector<uint8_t> b(4);
    PutI32(b.data(), v);
    return b;
  };
  auto i64 = [](int64_t v) {
    std::vector<uint8_t> b(8);
    PutI64(b.data(), v);
    return b;
  };
  auto f64 = [](double v) {
    std::vector<uint8_t> b(8);
    PutF64(b.data(), v);
    return b;
  };
  // Text and memo results end with a zero byte, which comes on top of the 512 characters a text
  // may have.
  auto text = [](const std::string& s) {
    std::vector<uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return b;
  };
  // Numeric text converts to an integer, while a number does not become a blob. The timestamp
  // counts milliseconds: 1.5 is day 1 plus half a day, so kDateDelta + 1 days of 86400000 plus
  // 43200000 for twelve hours.
  const Case cases[] = {
      {Value(), dtInteger, false, {}},
      {Value::Null(), dtString, false, {}},
      {Value(int32_t(42)), dtInteger, true, i32(42)},
      {Value("42"), dtInteger, true, i32(42)},
      {Value("abc"), dtInteger, false, {}},
      {Value(int64_t(1) << 40), dtLargeInt, true, i64(int64_t(1) << 40)},
      {Value(int64_t(7)), dtInteger, true, i32(7)},
      {Value(2.5), dtFloat, true, f64(2.5)},
      {Value(true), dtBoolean, true, {1, 0}},
      {Value(int32_t(3)), dtString, true, text("3")},
      {Value(std::string(700, 'y')), dtString, true, text(std::string(512, 'y'))},
      {Value("memo text"), dtBlob, true, text("memo text")},
      {Value(int32_t(5)), dtBlob, false, {}},
      {Value(std::vector<uint8_t>{1, 2}), dtInteger, false, {}},
      {Value::FromDateTime(1.5), dtTimeStamp, true, f64(double(kDateDelta + 1) * 86400000.0 + 43200000.0)},
      {Value(Value::Currency{12345}), dtBcd, true, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> out;
    EXPECT_EQ(ConvertFunctionResult(cases[i].result, cases[i].type, out), cases[i].has_value);
    if (!cases[i].bytes.empty()) {
      EXPECT_EQ(out, cases[i].bytes);
    }
  }
  std::vector<uint8_t> bcd;
  ASSERT_TRUE(ConvertFunctionResult(Value(Value::Currency{12345}), dtBcd, bcd));
  // The table leaves the BCD bytes unchecked, so they are decoded here instead and have to give
  // the same currency amount.
  EXPECT_EQ(BcdBytesToCurrency(bcd.data()), 12345);
}

// Arguments from a record whose offsets do not fit are refused, never read.
TEST(FunctionArguments, OffsetsAreCheckedAgainstTheRecord) {
  std::vector<uint8_t> record(10, 0);
  // Each argument slot starts with a byte that says a value is present. The integer follows in the
  // next four bytes.
  record[0] = 1;
  PutI32(&record[1], 9);
  CustomParamDescriptor a{"Param_1", dtInteger, 0, 0, 4};
  // The slot starts at 5 and takes the presence byte plus 8 bytes, so it ends at 14, beyond the 10
  // bytes of the first record.
  CustomParamDescriptor memo{"Param_2", dtBlob, dstMemo, 5, 8};
  CustomFunctionCall call;
  call.param_record = record.data();
  call.param_record_size = record.size();
  std::vector<CustomParamDescriptor> params{a};
  call.params = params;
  call.param_count = 1;
  TKVDBParams list;
  ReadFunctionArguments(call, list);
  EXPECT_EQ(list[0].GetAsInteger(), 9);
  params = {a, memo};  // the memo slot runs past the record
  call.params = params;
  call.param_count = 2;
  EXPECT_THROW(ReadFunctionArguments(call, list), EDatabaseError);
  record.resize(20, 0);
  record[5] = 1;
  // A memo slot holds no text itself, but its length, here 4, followed by the offset of the bytes
  // within the record.
  PutU32(&record[6], 4);
  PutU32(&record[10], 1000);  // bytes far outside the record
  // Growing the vector may move its storage, so the pointer and the size in the call have to be
  // taken again.
  call.param_record = record.data();
  call.param_record_size = record.size();
  EXPECT_THROW(ReadFunctionArguments(call, list), EDatabaseError);
  // 15 + 4 = 19 lies within the 20 bytes, so the same slot can now be read.
  PutU32(&record[10], 15);
  std::memcpy(&record[15], "memo", 4);
  ReadFunctionArguments(call, list);
  EXPECT_EQ(list[1].DataType(), db::ftMemo);
  EXPECT_EQ(list[1].GetAsString(), "memo");
}

class FunctionDeclarations : public ::testing::Test {
 protected:
  void SetUp() override { c = GetEngineComponent(); }
  void TearDown() override { FinalizeEngineComponent(); }
  TKVDBEngine* c = nullptr;
};

TEST_F(FunctionDeclarations, OversizedDeclarationsKeepTheEngineFromStarting) {
  // One parameter more than a function may have. The declaration is reused with 64 further down,
  // after the last one is taken off.
  TKVDBFunction wide = Function("Wide", dtInteger, std::vector<uint8_t>(65, dtInteger));
  c->SetFunctions({wide});
  EXPECT_EQ(DatabaseMessage([&] { c->SetActive(true); }), "Too many parameters for function 'Wide'");
  EXPECT_FALSE(c->Active());
  wide.Params.pop_back();
  // One function too many. The equal names are no obstacle, as each declaration counts by itself.
  std::vector<TKVDBFunction> many(1024, Function("F", dtInteger, {}));
  c->SetFunctions(many);
  EXPECT_EQ(DatabaseMessage([&] { c->SetActive(true); }), "Too many functions: at most 1023 are allowed");
  EXPECT_FALSE(c->Active());
  many.resize(1022);
  // Brings the list to 1023 functions, one of them with 64 parameters, so both limits are reached
  // together and the engine must still start.
  many.push_back(wide);  // 64 arguments fit
  c->SetFunctions(many);
  c->SetActive(true);
  EXPECT_TRUE(c->Active());
  EXPECT_EQ(c->Engine().CustomFunctionCount(), 1023u);
  c->SetActive(false);
}

}  // namespace
}  // namespace kvdb

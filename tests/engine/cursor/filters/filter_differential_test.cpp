// Seeded random tables and seeded random filter conditions: the records a
// filter lets through, answered from indexes or record by record, with and
// without a key range, and while records are added, changed and deleted
// under the active filter, are exactly those for which a plain evaluation of
// the same condition on every record holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/filter.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/parser.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/expr/verifier.h"
#include "engine/storage/open_table.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::FieldShape;
using test::IndexShape;

// Field positions of the random table.
enum Field : int32_t { kId = 1, kI, kS, kL, kF, kB, kD, kName, kCode, kW, kT, kTS, kM, kNotes };

// Columns read straight from a record buffer by the cursor's descriptors.
class RecordColumns : public ExpressionColumnSource {
 public:
  explicit RecordColumns(TDataCursor& c) : c_(c) {}
  // Matches the column by name and copies the field's type, size and scale into the token. The
  // FieldNo set here is what ReadColumn later uses to find the descriptor, so a token has to be
  // resolved before it is read. An unknown name gives false and leaves the token as it was.
  bool ResolveColumn(TExpToken& column) override {
    for (const FieldDescriptor& f : c_.FieldDescriptors()) {
      if (!SameNameText(f.name, column.Name)) continue;
      column.FieldNo = f.number;
      column.TableName.clear();
      column.DataType = f.data_type;
      column.SubType = f.sub_type;
      column.SetValueSize(f.physical_size);
      column.Scale = f.decimals;
      return true;
    }
    return false;
  }
  void ReadColumn(TExpToken& column, const uint8_t* record) override {
    // Field numbers start at 1 and the list at 0, so this relies on descriptors standing in
    // field-number order. A number outside the list throws from at() instead of reading a stray
    // descriptor.
    const FieldDescriptor& f = c_.FieldDescriptors().at(size_t(column.FieldNo - 1));
    column.Source = this;
    // A field is stored as one flag byte followed by its value; a flag of 0 means NULL. For types
    // other than blobs the value bytes are copied even then, so a reader has to look at IsNull
    // first.
    column.IsNull = record[f.offset] == 0;
    const uint8_t* v = record + f.offset + 1;
    if (f.data_type == dtBlob) {
      std::string text;
      if (!column.IsNull) {
        // The record is const while the blob calls are handed a writable buffer, so they work on a
        // copy. The same copy has to serve from OpenBlob to FreeBlob.
        std::vector<uint8_t> copy(record, record + c_.GetRecordSize());
        c_.OpenBlob(column.FieldNo, copy.data(), {.temporary = true, .use_table_field = true});
        text.resize(c_.GetBlobSize(column.FieldNo, copy.data(), true));
        // An empty memo that is not NULL skips the read and becomes an empty text with IsNull
        // still false.
        if (!text.empty())
          c_.GetBlob(column.FieldNo, copy.data(), true, uint32_t(text.size()), reinterpret_cast<uint8_t*>(text.data()),
                     0);
        c_.FreeBlob(column.FieldNo, copy.data(), false, true);
      }
      column.SetValueSize(uint32_t(text.size() + 1));
      std::memcpy(column.Value(), text.data(), text.size());
      column.Value()[text.size()] = 0;
    } else if (f.data_type == dtString) {
      // A text may fill its field with no terminator, so the search stops at the field's physical
      // size. The extra byte below makes room for the zero that is then added: "abc" takes 4
      // bytes.
      size_t n = strnlen(reinterpret_cast<const char*>(v), f.physical_size);
      column.SetValueSize(uint32_t(n + 1));
      std::memcpy(column.Value(), v, n);
      column.Value()[n] = 0;
    } else {
      column.SetValueSize(f.physical_size);
      std::memcpy(column.Value(), v, f.physical_size);
    }
  }

 private:
  TDataCursor& c_;
};

// Draws tables, records and conditions from one random engine, so a seed repeats a whole run on
// the same build. Each draw moves the engine on: adding, removing or reordering one changes
// everything generated after it for that seed.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}
  // Both ends are included: Int(0, 4) has five outcomes.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Int(1, 100) <= percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    // The vector must not be empty, since Int(0, -1) is not a valid range. The result refers into
    // the vector, so with a braced list it has to be copied within the same statement, as the
    // callers that return a std::string do.
    return v[size_t(Int(0, int(v.size()) - 1))];
  }

  std::string Text(int max_length, const std::string& alphabet) {
    std::string s;
    int n = Int(0, max_length);
    for (int i = 0; i < n; ++i) s.push_back(alphabet[size_t(Int(0, int(alphabet.size()) - 1))]);
    return s;
  }

  // Doubles each quote inside the text so that it stays one literal: a'b becomes 'a''b'.
  static std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char ch : s) {
      if (ch == '\'')
        q += "''";
      else
        q.push_back(ch);
    }
    return q + "'";
  }

  // Few characters and short texts make equal values, and values differing only in case, frequent.
  // The underscore is also the LIKE wildcard for a single character, so it turns up here as
  // ordinary data.
  static constexpr const char* kNameChars = "aAbB\xe4\xc4 _";
  static constexpr const char* kCodeChars = "xyX";

  // A number that is no value of the field's type: between two of its
  // values, or beyond its bounds (answered in the field's type by the index).
  std::string OffTypeConstant(int32_t field) {
    switch (field) {
      case kId: return Pick<std::string>({"2.5", "-0.5", "1e10", "60.5"});
      case kI: return Pick<std::string>({"2.5", "-0.5", "-5.5", "19.5", "1e10", "-1e10", "99999999999"});
      // For this 16-bit field 100000 lies above the highest value, 32767, and 2.5 lies between 2
      // and 3. No stored value equals either, yet an ordering comparison still has to split the
      // records at the right place.
      case kS: return Pick<std::string>({"100000", "-100000", "2.5", "-2.5", "0.5", "40000.5"});
      case kL: return Pick<std::string>({"2.5", "-0.5", "1e19", "-1e19", "1000000000000.5", "4.5"});
      case kW: return Pick<std::string>({"-1", "70000", "3.5", "-0.5", "1e6", "9.5"});
      case kM: return Pick<std::string>({"0.30001", "-0.24999", "1e300", "-1e300", "1000000000000000", "2.5"});
      default: return Constant(field);
    }
  }

  std::string Constant(int32_t field) {
    // The fields listed here each have a case of their own in OffTypeConstant. Its default branch
    // comes back to this method, so a field added only here would get ordinary constants.
    if ((field == kId || field == kI || field == kS || field == kL || field == kW || field == kM) && Chance(20))
      return OffTypeConstant(field);
    switch (field) {
      case kId: return std::to_string(Int(0, 60));
      // FillRecord stores -5 to 20, so the constants reach one past each end. That brings in
      // comparisons that no stored value meets, such as I < -5 or I = 21, and others that every
      // non-NULL value meets. Several other fields overhang their data in the same way.
      case kI: return std::to_string(Int(-6, 21));
      case kS: return std::to_string(Int(-4, 4));
      case kL: return Pick<std::string>({"-1000000000000", "-1", "0", "1", "5", "1000000000000"});
      // Integer division drops the fraction toward zero: -11 gives "-5" and, with ".5" added,
      // "-5.5", just below the lowest stored value of -5.0.
      case kF: return std::to_string(Int(-11, 11) / 2) + (Chance(50) ? ".5" : "");
      case kB: return Chance(50) ? "TRUE" : "FALSE";
      case kD: return "'" + DayNumberToText(737000 + Int(-1, 11)) + "'";
      case kName: return Quote(Text(4, kNameChars));
      case kW: return std::to_string(Int(0, 12));
      case kT: return "'" + TimeMSecsToText(true, Int(0, 6) * 3600000) + "'";
      case kTS:
        return "'" + TimestampMSecsToText(true, double(737000 + Int(0, 2)) * kMSecsPerDay + Int(0, 3) * 3600000.0) +
               "'";
      case kM: return std::to_string(Int(-3, 3)) + Pick<std::string>({"", ".25", ".5"});
      default: return Quote(Text(2, kCodeChars));
    }
  }

  std::string ColumnName(int32_t field) {
    // Indexed by the Field values, which start at 1, hence the empty first entry. The order has to
    // agree with the enum and with the column list in MakeTable.
    static const char* names[] = {"", "ID", "I", "S", "L", "F", "B", "D", "Name", "Code", "W", "T", "TS", "M", "Notes"};
    return names[field];
  }

  std::string Leaf() {
    static const std::vector<std::string> ops = {"=", "<>", "<", ">", "<=", ">="};
    // Stops at kM, which leaves the memo out of the general forms below; only the case written for
    // Notes uses it. The field is drawn even where the chosen form ignores it.
    const int32_t field = Int(kId, kM);
    const std::string col = ColumnName(field);
    // Fifteen equally likely outcomes, four of which share the plain "column operator constant"
    // form, so about 27 percent of leaves take it. The default branch stands for 14 alone.
    switch (Int(0, 14)) {
      case 0:
      case 1:
      case 2:
      case 3: return col + " " + Pick(ops) + " " + Constant(field);
      // The constant comes first here, which gives Expected comparisons that it has to turn round.
      case 4: return Constant(field) + " " + Pick(ops) + " " + col;
      case 5: {
        std::string s = col + (Chance(30) ? " NOT IN (" : " IN (");
        int n = Int(1, 3);
        for (int i = 0; i < n; ++i) s += (i ? ", " : "") + Constant(field);
        return s + ")";
      }
      case 6: {
        // A bound is now and then the NULL literal (for a text: the empty text).
        auto bound = [&] { return Chance(10) ? std::string("NULL") : Constant(field); };
        // Drawn in a statement of its own, so the low bound takes its random numbers before the
        // high one; operands within a single + expression have no fixed order. Nothing sorts the
        // two, so the low bound may exceed the high one.
        const std::string low = bound();
        return col + (Chance(30) ? " NOT BETWEEN " : " BETWEEN ") + low + " AND " + bound();
      }
      case 7: {
        static const std::vector<std::string> patterns = {"'a%'", "'%b'", "'a_'", "'%'", "'A%'", "'\xe4%'"};
        return std::string("Name") + (Chance(30) ? " NOT LIKE " : " LIKE ") + Pick(patterns);
      }
      case 8: return std::string("Name ") + (Chance(30) ? "<> " : "= ") + Quote(Text(2, kNameChars) + "*");
      case 9: {
        std::string fn = Chance(70) ? "UPPER" : "LOWER";
        return fn + "(Name) " + Pick(ops) + " " + fn + "(" + Quote(Text(3, kNameChars)) + ")";
      }
      case 10: return Chance(50) ? "B" : "NOT B";
      case 11:
        // Covers conditions with no column at all, arithmetic between columns, and NULL arising
        // inside an expression: NULLIF(I, F) is NULL when both are equal, so ABS and the
        // comparison then work on NULL.
        return Pick<std::string>({"1 = 1", "1 = 0", "I + 1 > 5", "S * 2 < I", "Code IS NULL", "I IS NOT NULL",
                                  "ABS(NULLIF(I, F)) = 3", "-NULLIF(S, M) > 1", "ROUND(NULLIF(I, 2.5)) < 4"});
      case 12: return col + " " + Pick<std::string>({"=", "<>", ">", "<", ">=", "<="}) + " NULL";
      case 13:
        return std::string("Notes") + Pick<std::string>({" LIKE '%red%'", " NOT LIKE 'a%'", " IS NULL", " = 'red'"});
      default: return "Code " + Pick(ops) + " " + Constant(kCode);
    }
  }

  // The depth bounds the nesting: Condition(3) holds at most 2 * 2 * 2 = 8 leaves, and above depth
  // 0 there is a 35 percent chance of stopping early at a leaf. Each operand is put in
  // parentheses, so the meaning does not hang on operator precedence.
  std::string Condition(int depth) {
    if (depth <= 0 || Chance(35)) return Leaf();
    switch (Int(0, 4)) {
      case 0:
      case 1: return "(" + Condition(depth - 1) + ") AND (" + Condition(depth - 1) + ")";
      case 2:
      case 3: return "(" + Condition(depth - 1) + ") OR (" + Condition(depth - 1) + ")";
      default: return "NOT (" + Condition(depth - 1) + ")";
    }
  }

  // Builds a complete record in r, whatever it held before. ID is always set, each other field
  // except Notes is NULL with a 15 percent chance, and Notes is left as InitRecord made it 30
  // percent of the time. A caller that modifies an existing record has to put that record's header
  // back afterwards.
  void FillRecord(TDataCursor& c, uint8_t* r, int32_t id) {
    c.InitRecord(r);
    auto set = [&](int32_t field, const void* bytes) {
      c.SetFieldValue(field, r, false, false, static_cast<const uint8_t*>(bytes));
    };
    auto maybe_null = [&](int32_t field) {
      // Returns true once the field has been set to NULL, which tells the caller to skip writing a
      // value.
      if (Chance(15)) {
        c.SetFieldValue(field, r, false, false, nullptr);
        return true;
      }
      return false;
    };
    uint8_t b[16] = {};
    PutI32(b, id);
    set(kId, b);
    if (!maybe_null(kI)) {
      PutI32(b, Int(-5, 20));
      set(kI, b);
    }
    if (!maybe_null(kS)) {
      PutI16(b, int16_t(Int(-3, 3)));
      set(kS, b);
    }
    if (!maybe_null(kL)) {
      // The same six numbers that Constant offers for this field, so equality and IN conditions do
      // find records.
      static const std::vector<int64_t> ls = {-1000000000000LL, -1, 0, 1, 5, 1000000000000LL};
      PutI64(b, Pick(ls));
      set(kL, b);
    }
    if (!maybe_null(kF)) {
      PutF64(b, Int(-10, 10) * 0.5);
      set(kF, b);
    }
    if (!maybe_null(kB)) {
      PutU16(b, uint16_t(Int(0, 1)));
      set(kB, b);
    }
    if (!maybe_null(kD)) {
      PutI32(b, 737000 + Int(0, 10));
      set(kD, b);
    }
    if (!maybe_null(kName)) test::SetText(c, r, kName, Text(4, kNameChars));
    if (!maybe_null(kCode)) test::SetText(c, r, kCode, Text(2, kCodeChars));
    if (!maybe_null(kW)) {
      PutU16(b, uint16_t(Int(0, 10)));
      set(kW, b);
    }
    if (!maybe_null(kT)) {
      PutI32(b, Int(0, 5) * 3600000);
      set(kT, b);
    }
    if (!maybe_null(kTS)) {
      PutF64(b, double(737000 + Int(0, 2)) * kMSecsPerDay + Int(0, 3) * 3600000.0);
      set(kTS, b);
    }
    if (!maybe_null(kM)) {
      uint8_t bcd[34] = {};
      CurrencyToBcdBytes(int64_t(Int(-12, 12)) * 2500, 2, bcd);
      set(kM, bcd);
    }
    if (!Chance(30)) {
      std::string memo = Pick<std::string>({"red", "a red car", "blue", "", "Red"});
      // Temporary: the post frees it, as a component frees the buffers of a posted record.
      c.OpenBlob(kNotes, r, {.temporary = true, .mode = TDataCursor::kBlobWrite});
      c.PutBlob(kNotes, r, false, uint32_t(memo.size()), reinterpret_cast<const uint8_t*>(memo.data()), 0);
    }
  }

  std::mt19937_64 rng_;
};

// Expected works out the answer from the data file and Visible reads the one the filter produced.
// Both give sets of physical record numbers, so they can be compared directly whatever index or
// order the cursor has.
class FilterDifferential : public test::CursorTest {
 protected:
  std::unique_ptr<TDataCursor> MakeTable(Generator& g, uint32_t locale, int records) {
    IndexShape primary{.name = "", .fields = {kId}, .unique = true};
    // Initializers in braces run from left to right, so the random choices among them keep a fixed
    // order. Notes has no index of its own, while every other column leads at least one, counting
    // the primary index for ID.
    std::vector<IndexShape> secondary = {
        {.name = "ByI", .fields = {kI}},
        {.name = "ByName", .fields = {kName}, .case_insensitive = g.Chance(50)},
        {.name = "ByCode", .fields = {kCode}, .field_descending = {g.Chance(50)}},
        {.name = "ByCodeI", .fields = {kCode, kI}},
        {.name = "ByF", .fields = {kF}, .field_descending = {g.Chance(50)}},
        {.name = "ByD", .fields = {kD}},
        {.name = "ByS", .fields = {kS}, .compression = uint8_t(g.Chance(50) ? 3 : 0)},
        {.name = "ByL", .fields = {kL}},
        {.name = "ByB", .fields = {kB}},
        {.name = "ByW", .fields = {kW}},
        {.name = "ByT", .fields = {kT}, .field_descending = {g.Chance(50)}},
        {.name = "ByTS", .fields = {kTS}},
        {.name = "ByM", .fields = {kM}},
    };
    // Name then has a case-insensitive index beside ByName, which may itself be case-sensitive, so
    // both kinds can be on offer for one condition.
    if (g.Chance(50)) secondary.push_back({.name = "ByNameCI", .fields = {kName}, .case_insensitive = true});
    // Field numbers follow the order of this list, so it has to match the Field enum entry by
    // entry.
    TableStructure s = test::MakeStructure({{.name = "ID", .type = dtInteger},
                                            {.name = "I", .type = dtInteger},
                                            {.name = "S", .type = dtSmallInt},
                                            {.name = "L", .type = dtLargeInt},
                                            {.name = "F", .type = dtFloat},
                                            {.name = "B", .type = dtBoolean},
                                            {.name = "D", .type = dtDate},
                                            {.name = "Name", .type = dtString, .size = 6},
                                            {.name = "Code", .type = dtString, .size = 3},
                                            {.name = "W", .type = dtWord},
                                            {.name = "T", .type = dtTime},
                                            {.name = "TS", .type = dtTimeStamp},
                                            {.name = "M", .type = dtBcd, .decimals = 2},
                                            {.name = "Notes", .type = dtBlob, .sub_type = dstMemo}},
                                           &primary, secondary, 1024, locale);
    CreateTableFiles("items", s);
    auto c = OpenCursor("items");
    std::vector<uint8_t> r(c->GetRecordSize());
    for (int id = 1; id <= records; ++id) {
      g.FillRecord(*c, r.data(), id);
      c->AppendRecord(r.data());
    }
    return c;
  }

  // A table of 120 records in a random locale with a few deleted slots.
  std::unique_ptr<TDataCursor> RandomTable(Generator& g, uint32_t& locale) {
    const std::vector<uint32_t> locales = {0, 0x0409, 0x0406, 0x10407};
    locale = locales[size_t(g.Int(0, int(locales.size()) - 1))];
    auto c = MakeTable(g, locale, 120);
    // Only the first ten records read are candidates, each with an even chance, so about five of
    // the 120 go and never more than ten.
    auto other = OpenCursor("items");
    std::vector<uint8_t> r(other->GetRecordSize());
    other->SetToBegin();
    for (int i = 0; i < 10 && other->GetNextRecord(r.data()) == 0; ++i) {
      if (g.Chance(50)) other->DeleteRecord(r.data());
    }
    return c;
  }

  // Reads a slot straight from the data file, past any filter, range or index of the cursor. False
  // means no buffer or a slot that is not active; without a buffer r keeps its old contents.
  static bool ReadRecord(TDataCursor& c, uint32_t n, std::vector<uint8_t>& r) {
    TDataFile* file = c.GetTable()->DataFile();
    TBuffer* b = file->GetBuffer(nullptr, 0, n);
    if (b == nullptr) return false;
    // Copied before the release, because the buffer is no longer ours to read after it.
    r.assign(b->Data(), b->Data() + c.GetRecordSize());
    file->ReleaseBuffer(b);
    return r[0] == kRecordActive;
  }

  // The physical records for which the condition holds, evaluated one by one.
  static std::set<uint32_t> Expected(TDataCursor& c, const std::string& text, bool case_insensitive) {
    // Declared before the trees so that it is destroyed after them: ReadColumn stores a pointer to
    // it in the tokens. A condition the language refuses throws out of this method, and both tests
    // rely on that.
    RecordColumns columns(c);
    ExpressionPtr tree(ParseFilterText(text, "items"));
    TExpressionVerifier verifier;
    verifier.TableName = "items";
    verifier.SetColumnResolver(&columns);
    verifier.Verify(*tree, true, true);
    // A filter turns a top comparison written constant-first round before it
    // folds (which matters to case-insensitive filters).
    for (TExpToken* n = tree.get(); n != nullptr; n = n->Left) {
      // Walks down through unary nodes to the first other node, so NOT (5 < I) is reached and
      // becomes NOT (I > 5). An AND or OR at the top ends the walk, and comparisons below it stay
      // as written.
      if (n->Kind == ekBinary && IsComparisonOp(n->Op)) {
        if (!ReferencesColumn(n->Left) && ReferencesColumn(n->Right)) ReverseComparison(n);
        break;
      }
      if (n->Kind != ekUnary) break;
    }
    FoldSettings fold;
    fold.columns = &columns;
    fold.case_insensitive = case_insensitive;
    fold.locale = c.LocaleID();
    fold.error_code = KVDB_INVALIDFILTER;
    ExpressionPtr folded(FoldConstantSubtrees(tree.get(), fold));
    std::set<uint32_t> out;
    std::vector<uint8_t> r;
    // Counts slots rather than live records, so deleted ones are visited too and ReadRecord passes
    // over them.
    const uint32_t physical = c.GetTable()->GetPhysicalRecordCount();
    for (uint32_t n = 1; n <= physical; ++n) {
      if (!ReadRecord(c, n, r)) continue;
      EvaluateExpression(*folded, r.data(), nullptr, &columns, c.LocaleID());
      // The evaluation leaves its result in the root node. A NULL result counts as not passing,
      // the same as false.
      if (!folded->IsNull && folded->GetUInt16() != 0) out.insert(n);
    }
    return out;
  }

  static std::set<uint32_t> Visible(TDataCursor& c) {
    std::set<uint32_t> out;
    uint32_t n = 0;
    while (c.VisibleRecords().FindNext(n)) out.insert(n);
    return out;
  }

  // For want {1, 2} and got {2, 3} this reads "missing: 1 extra: 3".
  static std::string Diff(const std::set<uint32_t>& want, const std::set<uint32_t>& got) {
    std::ostringstream s;
    s << "missing:";
    for (uint32_t n : want)
      if (!got.count(n)) s << " " << n;
    s << " extra:";
    for (uint32_t n : got)
      if (!want.count(n)) s << " " << n;
    return s.str();
  }

  // Sets the level to 0 on every node, function arguments included, so that the next activation
  // answers the condition from the records instead of from indexes. It changes the filter's own
  // tree, and the filter has to be activated again for it to show.
  static void ForgetLevels(TExpToken* node) {
    if (node == nullptr) return;
    node->OptimizeLevel = 0;
    ForgetLevels(node->Left);
    ForgetLevels(node->Right);
    for (TExpToken* a : node->Arguments) ForgetLevels(a);
  }

  // Records with a non-NULL I between lo and hi: the range set on ByI.
  static std::set<uint32_t> InIRange(TDataCursor& c, int32_t lo, int32_t hi) {
    std::set<uint32_t> out;
    std::vector<uint8_t> r;
    const uint32_t physical = c.GetTable()->GetPhysicalRecordCount();
    for (uint32_t n = 1; n <= physical; ++n) {
      if (!ReadRecord(c, n, r)) continue;
      bool is_null = false;
      int32_t v = test::GetInt(c, r.data(), kI, &is_null);
      if (!is_null && v >= lo && v <= hi) out.insert(n);
    }
    return out;
  }

  static std::set<uint32_t> Intersect(const std::set<uint32_t>& a, const std::set<uint32_t>& b) {
    std::set<uint32_t> out;
    for (uint32_t n : a)
      if (b.count(n)) out.insert(n);
    return out;
  }
};

TEST_F(FilterDifferential, RandomConditionsMatchPlainEvaluationStress) {
  KVDB_LOCAL_ONLY("compares the bitmaps with records read straight from the data file");
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  Generator g(seed);
  uint32_t locale = 0;
  auto c = RandomTable(g, locale);
  SCOPED_TRACE("locale " + std::to_string(locale));
  const int conditions = int(test::StressSize(400, 60));
  int refused = 0;
  int indexed = 0;
  for (int i = 0; i < conditions; ++i) {
    const std::string text = g.Condition(3);
    const bool ci = g.Chance(25);
    SCOPED_TRACE(text + (ci ? " [case-insensitive]" : ""));
    std::set<uint32_t> want;
    try {
      // Worked out before the filter exists. A throw here marks the condition as refused, and the
      // filter then has to refuse it as well.
      want = Expected(*c, text, ci);
    } catch (const EKVDBEngineError& e) {
      // A condition the language refuses is refused by the filter too.
      EXPECT_THROW(c->AddFilter(text, {.case_insensitive = ci}), EKVDBEngineError);
      ++refused;
      continue;
    }
    TFilter* f = c->AddFilter(text, {.case_insensitive = ci, .estimate = g.Chance(50)});
    // A level other than 0 is counted as answered from indexes; the check after the loop uses the
    // total.
    if (f->Level != 0) ++indexed;
    c->ActivateFilter(f);
    ASSERT_EQ(Visible(*c), want) << Diff(want, Visible(*c)) << " level " << int(f->Level);
    EXPECT_EQ(c->FilteredCount(), int64_t(want.size()));

    // The same answered record by record.
    ForgetLevels(f->Expression);
    c->ActivateFilter(f);
    ASSERT_EQ(Visible(*c), want) << "record by record: " << Diff(want, Visible(*c));

    // Within a range of the I index.
    if (g.Chance(30)) {
      // Gives ranges within -5 to 20, the values FillRecord stores. Both ends count, and lo may
      // equal hi, which leaves a single key.
      int32_t lo = g.Int(-5, 10);
      int32_t hi = lo + g.Int(0, 10);
      // Chosen before SetRange, whose field count of 1 refers to the leading field of the current
      // index, here I.
      c->SetIndexName("ByI");
      std::vector<uint8_t> a(c->GetRecordSize()), b(c->GetRecordSize());
      c->InitRecord(a.data());
      c->InitRecord(b.data());
      test::SetInt(*c, a.data(), kI, lo);
      test::SetInt(*c, b.data(), kI, hi);
      c->SetRange(false, a.data(), 1, b.data(), 1);
      c->ActivateFilter(f);
      std::set<uint32_t> in_range = Intersect(want, InIRange(*c, lo, hi));
      EXPECT_EQ(Visible(*c), in_range) << "range " << lo << ".." << hi << " " << Diff(in_range, Visible(*c));
      // The range and the index are undone because the next condition is compared over the whole
      // table again.
      c->ResetRange();
      c->SetIndexName("");
    }
    c->DropFilter(f);
  }
  // The conditions must mostly be valid and often answered from indexes.
  EXPECT_LT(refused, conditions / 3);
  // Guards against a run that proves little: with 60 conditions, fewer than 20 may be refused and
  // more than 12 must have used an index.
  EXPECT_GT(indexed, conditions / 5);
}

// Records added, changed and deleted while filters are active, through the
// filtered cursor itself (each record is checked again as it changes) and
// through another cursor (the filtered cursor notices the table changed and
// rebuilds): the visible records stay those that pass.
TEST_F(FilterDifferential, ChangesUnderActiveFiltersKeepTheAnswerStress) {
  KVDB_LOCAL_ONLY("compares the bitmaps with records read straight from the data file");
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  Generator g(seed);
  uint32_t locale = 0;
  auto c = RandomTable(g, locale);
  auto other = OpenCursor("items");
  SCOPED_TRACE("locale " + std::to_string(locale));
  std::vector<uint8_t> r(c->GetRecordSize());
  // The table starts with IDs 1 to 120, so appended records cannot collide with them in the unique
  // primary index.
  int32_t next_id = 1000;
  const int rounds = int(test::StressSize(40, 8));
  std::map<std::string, int> kinds;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    std::set<uint32_t> probe;
    for (;;) {
      // Draws again until Expected accepts the condition. The result in probe is not used; only
      // the absence of a throw matters.
      text = g.Condition(2);
      try {
        probe = Expected(*c, text, false);
        break;
      } catch (const EKVDBEngineError&) {
      }
    }
    SCOPED_TRACE(text);
    TFilter* f = c->AddFilter(text, {.estimate = g.Chance(50)});
    if (g.Chance(30)) ForgetLevels(f->Expression);  // built record by record
    // Half the time a late callback filter rides along (ID not a multiple of 3).
    TFilter* late = nullptr;
    if (g.Chance(50)) {
      late = c->AddFilter("", {.late = true, .callback = [&c](uint32_t, const uint8_t* rec, int32_t) {
                                 return test::GetInt(*c, rec, kId) % 3 != 0;
                               }});
    }
    c->ActivateFilter(nullptr);
    // Works the answer out afresh from the records as they now stand. The callback's rule is
    // repeated here by hand, so the two have to be changed together: ID 3 is hidden, ID 4 is
    // shown.
    auto want = [&]() {
      std::set<uint32_t> w = Expected(*c, text, false);
      if (late == nullptr) return w;
      std::set<uint32_t> out;
      std::vector<uint8_t> rec;
      for (uint32_t n : w) {
        ReadRecord(*c, n, rec);
        if (test::GetInt(*c, rec.data(), kId) % 3 != 0) out.insert(n);
      }
      return out;
    };
    for (int step = 0; step < 12; ++step) {
      const int what = g.Int(0, 4);
      std::string done;
      if (what == 0) {
        g.FillRecord(*c, r.data(), next_id++);
        c->AppendRecord(r.data());
        done = "append";
      } else if (what == 1 || what == 2) {
        // A visible record of the filtered cursor, changed or deleted there.
        const int64_t count = c->GetRecordCount();
        // With nothing visible there is no record to change, so the step ends without a check and
        // is not counted in kinds.
        if (count <= 0) continue;
        c->SetToBegin();
        int64_t k = g.Int(1, int(std::min<int64_t>(count, 50)));
        uint16_t status = 0;
        for (int64_t i = 0; i < k && status == 0; ++i) status = c->GetNextRecord(r.data());
        if (status != 0) continue;
        if (what == 1) {
          // The ID is carried over, so the changed record keeps its place in the unique primary
          // index while its other fields are drawn anew.
          const int32_t id = test::GetInt(*c, r.data(), kId);
          std::vector<uint8_t> fresh(r.size());
          g.FillRecord(*c, fresh.data(), id);
          // Keep the record's header (its number and identity).
          std::memcpy(fresh.data(), r.data(), kRecordHeaderSize);
          c->ModifyRecord(fresh.data());
          done = "modify own";
        } else {
          c->DeleteRecord(r.data());
          done = "delete own";
        }
      } else {
        // Any record, through the other cursor.
        other->SetToBegin();
        // This cursor has no filter, so it also reaches records hidden from c. A change here can
        // therefore bring a record into the answer as well as take one out.
        int k = g.Int(1, 40);
        uint16_t status = 0;
        for (int i = 0; i < k && status == 0; ++i) status = other->GetNextRecord(r.data());
        if (status != 0) continue;
        if (what == 3) {
          std::vector<uint8_t> fresh(r.size());
          g.FillRecord(*other, fresh.data(), test::GetInt(*other, r.data(), kId));
          std::memcpy(fresh.data(), r.data(), kRecordHeaderSize);
          other->ModifyRecord(fresh.data());
          done = "modify other";
        } else {
          other->DeleteRecord(r.data());
          done = "delete other";
        }
        // The change did not go through c, so c has to catch up before its visible records are
        // compared.
        c->Refresh();
      }
      SCOPED_TRACE("step " + std::to_string(step) + " " + done);
      // Reached only by steps that changed something. The final check counts distinct names, so
      // each of the five kinds of change needs its own text in done.
      ++kinds[done];
      const std::set<uint32_t> w = want();
      ASSERT_EQ(Visible(*c), w) << Diff(w, Visible(*c));
      EXPECT_EQ(c->GetRecordCount(), int64_t(w.size()));
    }
    c->DropFilter(nullptr);
  }
  // Every kind of change was made and checked.
  EXPECT_EQ(kinds.size(), 5u);
}

}  // namespace
}  // namespace kvdb

// SELECT results: live results on the base table, canned results in
// temporary tables, and what generation puts in them (plain, distinct,
// grouped and aggregate rows, TOP and ORDER BY, the identity row, UNION,
// INTERSECT and EXCEPT, IN sub-queries).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <variant>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/expr/verifier.h"
#include "engine/sql/param_values.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/result_rows.h"
#include "engine/sql/source_table.h"
#include "engine/storage/data_session.h"
#include "engine/storage/fault_injection.h"
#include "engine/storage/open_table.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/sql_fixture.h"
#include "tests/support/test_util.h"

namespace kvdb::test {
namespace {

using Value = std::variant<std::monostate, int32_t, double, std::string>;  // monostate: NULL
using Row = std::vector<Value>;

// Whole-number statement parameters, one after another, none NULL.
ParamValues IntParams(std::initializer_list<int32_t> ints) {
  ParamValues values;
  values.descriptors.resize(ints.size());
  values.record.assign(ints.size() * 5, 0);
  size_t i = 0;
  for (int32_t v : ints) {
    values.descriptors[i].data_type = dtInteger;
    values.descriptors[i].physical_size = 4;
    values.descriptors[i].offset = uint16_t(i * 5);
    values.record[i * 5] = 1;
    PutI32(&values.record[i * 5 + 1], v);
    ++i;
  }
  return values;
}

// ---- reading results ----

std::string Text(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (auto* i = std::get_if<int32_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%g", *d);
    return buffer;
  }
  return std::get<std::string>(v);
}

// The visible columns of every row, "|"-separated, in the cursor's order.
std::vector<std::string> ResultRows(TDataCursor& c) {
  std::vector<std::string> rows;
  std::vector<uint8_t> record = c.CreateRecordBuffer();
  c.SetToBegin();
  TExpToken value;
  while (c.GetNextRecord(record.data()) == 0) {
    std::string line;
    for (const FieldDescriptor& d : c.FieldDescriptors()) {
      if (d.number <= 0 || d.IsHidden()) continue;
      if (!line.empty()) line += "|";
      if (d.computed) {
        bool is_null = false;
        std::vector<uint8_t> bytes(1024, 0);
        c.GetFieldValue(d.number, record.data(), is_null, bytes.data());
        value.SetType(d.data_type, d.sub_type, d.physical_size);
        value.IsNull = is_null;
        std::memcpy(value.data(), bytes.data(), d.physical_size);
      } else {
        ReadTableField(c, c.IsLiveResult() || d.OriginFieldNumber() == 0 ? d.number : d.number, record.data(), value);
      }
      if (value.IsNull) {
        line += "NULL";
        continue;
      }
      switch (value.DataType) {
        case dtInteger: line += std::to_string(value.GetInt32()); break;
        case dtSmallInt: line += std::to_string(value.GetInt16()); break;
        case dtLargeInt: line += std::to_string(value.GetInt64()); break;
        case dtFloat: line += Text(value.GetDouble()); break;
        case dtBoolean: line += value.GetUInt16() ? "T" : "F"; break;
        case dtString:
        case dtBlob: line += std::string(value.ValueText()); break;
        default: line += "?"; break;
      }
    }
    rows.push_back(line);
  }
  return rows;
}

class SelectResultTest : public SqlTest {
 protected:
  SelectResultTest() { session_->SetPrivateDir(private_.path()); }

  // Columns: id INTEGER, then the given ones; each row gives its values.
  void CreateTable(const std::string& name, const std::vector<FieldShape>& fields, const std::vector<Row>& rows,
                   const std::vector<IndexShape>& indexes = {}, const IndexShape* primary = nullptr) {
    // Made and filled through the files: a remote run reads them through the server.
    TDataDirectory* files = ReadFolder();
    TDataTable* table = files->CreateTable(name, MakeStructure(fields, primary, indexes).ToDefinition());
    files->CloseTable(table);
    TDataCursor c(files);
    c.SetTableName(name);
    c.OpenCursor();
    for (const Row& row : rows) {
      std::vector<uint8_t> r = c.CreateRecordBuffer();
      c.InitRecord(r.data());
      for (size_t i = 0; i < row.size(); ++i) {
        const int32_t n = int32_t(i + 1);
        const FieldDescriptor& d = c.GetFieldDescriptor(n);
        const Value& v = row[i];
        if (std::holds_alternative<std::monostate>(v)) {
          SetNull(c, r.data(), n);
        } else if (d.data_type == dtBlob) {
          const std::string& s = std::get<std::string>(v);
          c.OpenBlob(
              n, r.data(),
              {.temporary = true, .use_table_field = true, .mode = TDataCursor::kBlobWrite});  // freed by the append
          if (!s.empty())
            c.PutBlob(n, r.data(), true, uint32_t(s.size()), reinterpret_cast<const uint8_t*>(s.data()), 0);
        } else if (d.data_type == dtFloat) {
          uint8_t bytes[8];
          PutF64(bytes, std::holds_alternative<double>(v) ? std::get<double>(v) : double(std::get<int32_t>(v)));
          c.SetFieldValue(n, r.data(), false, false, bytes);
        } else if (d.data_type == dtString) {
          SetText(c, r.data(), n, std::get<std::string>(v));
        } else {
          SetInt(c, r.data(), n, std::get<int32_t>(v));
        }
      }
      c.AppendRecord(r.data(), {.reposition = false});
      c.FreeRecordBlobs(r.data());
    }
    c.CloseCursor();
  }

  void CreateSample() {
    const std::vector<FieldShape> t_fields{
        {.name = "id"}, {.name = "a"}, {.name = "s", .type = dtString, .size = 20}, {.name = "f", .type = dtFloat}};
    CreateTable("t", t_fields,
                {{1, 1, "x", 1.0}, {2, 2, "y", 2.0}, {3, 2, "y", 2.5}, {4, {}, {}, {}}, {5, 3, "x", 0.5}});
    CreateTable("u", {{.name = "a"}, {.name = "s", .type = dtString, .size = 20}},
                {{2, "y"}, {3, "z"}, {3, "z"}, {{}, {}}});
  }

  // Prepares, binds and runs the statement; the handle keeps the result.
  std::unique_ptr<TQueryStatement> Run(const std::string& sql, bool live = false) {
    auto s = NewStatement();
    s->RequestLive = live;
    s->Prepare(sql);
    s->Execute({}, nullptr, 0, false, nullptr);
    return s;
  }

  std::vector<std::string> Rows(const std::string& sql, bool sorted = true) {
    auto s = Run(sql);
    std::vector<std::string> rows = ResultRows(*s->GetResultCursor());
    if (sorted) std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Runs a prepared statement again and checks that it gives, in the same
  // order, the rows `fresh` gives when run from its text now.
  void ExpectRunAgainGives(TQueryStatement& prepared, const std::string& fresh, const char* when) {
    SCOPED_TRACE(when);
    try {
      prepared.Execute({}, nullptr, 0, false, nullptr);
      EXPECT_EQ(ResultRows(*prepared.GetResultCursor()), Rows(fresh, false));
    } catch (const EKVDBEngineError& e) {
      ADD_FAILURE() << e.what();
    }
  }

  // Checks that `sql` gives `rows`: in that order when `ordered`, else in any
  // order; an engine error fails the case.
  void ExpectRows(const std::string& sql, std::vector<std::string> rows, bool ordered = false) {
    SCOPED_TRACE(sql);
    try {
      if (!ordered) std::sort(rows.begin(), rows.end());
      EXPECT_EQ(Rows(sql, !ordered), rows);
    } catch (const EKVDBEngineError& e) {
      ADD_FAILURE() << e.what();
    }
  }

  // Whether the canned result table `name` exists; canned results live in
  // the in-memory database, so the private folder stays empty.
  bool ResultTableExists(const std::string& folder, const std::string& name) {
    TDataDirectory* memory = session_->OpenDirectory("Memory", folder, true);
    const bool exists = memory->TableExists(name, false, true);
    TDataDirectory* database = session_->OpenDirectory("Memory", session_->ResolveDatabasePath("Memory"), true);
    const std::vector<std::string> listed = database->GetTableNames();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), name), listed.end()) << "the in-memory database shows no result";
    session_->CloseDirectory(database);
    session_->CloseDirectory(memory);
    return exists;
  }

  TempDir private_;
};

using Lines = std::vector<std::string>;

TEST_F(SelectResultTest, GenerationCases) {
  CreateSample();
  struct Case {
    const char* sql;
    Lines rows;
    bool ordered = false;
  };
  const Case cases[] = {
      {"SELECT a FROM t", {"1", "2", "2", "3", "NULL"}},
      {"SELECT a, s FROM t WHERE f > 1", {"2|y", "2|y"}},
      {"SELECT a + 1 AS b FROM t WHERE id < 3", {"2", "3"}},
      {"SELECT DISTINCT a FROM t", {"1", "2", "3", "NULL"}},
      {"SELECT DISTINCT s, a FROM t", {"NULL|NULL", "x|1", "x|3", "y|2"}},
      {"SELECT a, COUNT(*) FROM t GROUP BY a", {"1|1", "2|2", "3|1", "NULL|1"}},
      {"SELECT s, SUM(a), MIN(f), MAX(f) FROM t GROUP BY s", {"NULL|NULL|NULL|NULL", "x|4|0.5|1", "y|4|2|2.5"}},
      {"SELECT COUNT(a), SUM(a), MIN(s), MAX(s), AVG(a), COUNT(*) FROM t", {"4|8|x|y|2|5"}},
      {"SELECT COUNT(*) FROM t WHERE a > 10", {"0"}},
      {"SELECT SUM(a), AVG(a) FROM t WHERE a > 10", {"NULL|NULL"}},
      {"SELECT SUM(a) * 2 FROM t", {"16"}},
      {"SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 1", {"2|2"}},
      {"SELECT s, RUNSUM(a) FROM t GROUP BY s", {"NULL|NULL", "x|4", "y|8"}},
      {"SELECT a FROM t ORDER BY a", {"NULL", "1", "2", "2", "3"}, true},
      {"SELECT a, id FROM t ORDER BY a DESC, id", {"3|5", "2|2", "2|3", "1|1", "NULL|4"}, true},
      {"SELECT a FROM t ORDER BY a DESC TOP 2", {"3", "2"}, true},
      {"SELECT id FROM t TOP 3", {"1", "2", "3"}},
      {"SELECT a FROM t UNION SELECT a FROM u", {"1", "2", "3", "NULL"}},
      {"SELECT a FROM t UNION ALL SELECT a FROM u", {"1", "2", "2", "2", "3", "3", "3", "NULL", "NULL"}},
      {"SELECT a FROM t INTERSECT SELECT a FROM u", {"2", "3", "NULL"}},
      {"SELECT a FROM t INTERSECT ALL SELECT a FROM u", {"2", "3", "NULL"}},
      {"SELECT a FROM t EXCEPT SELECT a FROM u", {"1"}},
      {"SELECT a FROM t EXCEPT ALL SELECT a FROM u", {"1", "2"}},
      // Rows compare by their visible columns: the hidden count of AVG differs.
      {"SELECT AVG(a) FROM t UNION SELECT AVG(a) FROM t", {"2"}},
      {"SELECT AVG(f) FROM t WHERE a < 3 UNION SELECT AVG(f) FROM t WHERE a > 1", {"1.83333", "1.66667"}},
      // Several INTERSECT operands: the rows found in every one.
      {"SELECT a FROM t INTERSECT SELECT a FROM u INTERSECT SELECT a FROM t WHERE a > 2", {"3"}},
      {"SELECT a FROM t INTERSECT ALL SELECT a FROM t INTERSECT ALL SELECT a FROM u", {"2", "3", "NULL"}},
      {"SELECT a, s FROM t UNION SELECT a, s FROM u", {"1|x", "2|y", "3|x", "3|z", "NULL|NULL"}},
      {"SELECT f FROM t UNION SELECT a FROM u", {"0.5", "1", "2", "2.5", "3", "NULL"}},
      {"SELECT a FROM t WHERE a IN (SELECT a FROM u)", {"2", "2", "3", "NULL"}},
      {"SELECT a FROM t WHERE a NOT IN (SELECT a FROM u)", {"1"}},
      // Texts against texts, a float against whole numbers.
      {"SELECT id FROM t WHERE s IN (SELECT s FROM u)", {"2", "3", "4"}},
      {"SELECT id FROM t WHERE f IN (SELECT a FROM u)", {"2", "4"}},
      {"SELECT t.a, u.s FROM t, u WHERE t.a = u.a AND t.id < 3", {"2|y"}},
      {"SELECT t.a FROM t, u WHERE t.a = u.a UNION SELECT a + 10 FROM u UNION SELECT t1.id FROM t t1, t t2 "
       "WHERE t1.id = t2.a",
       {"1", "12", "13", "2", "3", "NULL"}},
      {"SELECT t.id, u.s FROM t LEFT OUTER JOIN u ON t.a = u.a WHERE t.id < 4", {"1|NULL", "2|y", "3|y"}},
  };
  for (const Case& c : cases) ExpectRows(c.sql, c.rows, c.ordered);
}

// Joins on an indexed whole-number column seek into the index for each
// outer row; every matching row comes (NULL keys meet NULL keys, as two
// NULLs compare equal), unmatched keys give the outer join's NULL row, and
// conditions beside the equality, WHERE filters on the inner table and
// columns of another type answer as before.
TEST_F(SelectResultTest, IndexedJoinsGiveEveryMatchingRow) {
  const IndexShape item_key{.name = "", .fields = {1}, .unique = true};
  CreateTable("it", {{.name = "id"}, {.name = "c"}, {.name = "k"}},
              {{1, 1, 1}, {2, 2, {}}, {3, 9, 3}, {4, {}, 3}, {5, 2, 5}}, {}, &item_key);
  const IndexShape cat_key{.name = "", .fields = {1}, .unique = true};
  CreateTable("cat", {{.name = "ic"}, {.name = "name", .type = dtString, .size = 20}},
              {{1, "one"}, {2, "two"}, {3, "three"}}, {{.name = "ByName", .fields = {2}}}, &cat_key);
  CreateTable("pic", {{.name = "ip"}, {.name = "ii"}, {.name = "cap", .type = dtString, .size = 20}},
              {{1, 1, "a"}, {2, 3, "b"}, {3, 3, "c"}, {4, {}, "d"}, {5, 2, "e"}}, {{.name = "ITEM", .fields = {2}}});
  CreateTable("fl", {{.name = "a", .type = dtFloat}, {.name = "t", .type = dtString, .size = 20}},
              {{2.0, "f2"}, {3.5, "f3"}}, {{.name = "ByA", .fields = {1}}});
  struct Case {
    const char* sql;
    Lines rows;
  };
  const Case cases[] = {
      {"SELECT it.id, cat.name FROM it LEFT OUTER JOIN cat ON it.c = cat.ic",
       {"1|one", "2|two", "3|NULL", "4|NULL", "5|two"}},
      {"SELECT it.id, cat.name FROM it INNER JOIN cat ON cat.ic = it.c", {"1|one", "2|two", "5|two"}},
      // Several rows per key on a secondary index; a NULL key equals a NULL key.
      {"SELECT it.id, pic.cap FROM it LEFT OUTER JOIN pic ON pic.ii = it.k",
       {"1|a", "2|d", "3|b", "3|c", "4|b", "4|c", "5|NULL"}},
      {"SELECT it.id, pic.cap FROM it LEFT OUTER JOIN pic ON pic.ii = it.k AND pic.cap <> 'b'",
       {"1|a", "2|d", "3|c", "4|c", "5|NULL"}},
      {"SELECT it.id, cat.name FROM it LEFT OUTER JOIN cat ON it.c = cat.ic WHERE cat.name = 'two'",
       {"2|two", "5|two"}},
      {"SELECT it.id, fl.t FROM it LEFT OUTER JOIN fl ON it.c = fl.a", {"1|NULL", "2|f2", "3|NULL", "4|NULL", "5|f2"}},
      // Two probed joins under one driver, grouped by the driver's key.
      {"SELECT it.id, COUNT(*), MIN(cat.name), MAX(pic.cap) FROM it LEFT OUTER JOIN cat ON it.c = cat.ic "
       "LEFT OUTER JOIN pic ON pic.ii = it.k GROUP BY it.id",
       {"1|1|one|a", "2|1|two|d", "3|2|NULL|c", "4|2|NULL|c", "5|1|two|NULL"}},
      // A join below a joined table probes with that table's current row.
      {"SELECT it.id, pic.cap, cat.name FROM it INNER JOIN pic ON pic.ii = it.id "
       "LEFT OUTER JOIN cat ON cat.ic = pic.ip",
       {"1|a|one", "2|e|NULL", "3|b|two", "3|c|three"}},
  };
  for (const Case& c : cases) ExpectRows(c.sql, c.rows);
  // One prepared statement run again after the inner table changed.
  auto s = NewStatement();
  s->Prepare("SELECT it.id, pic.cap FROM it LEFT OUTER JOIN pic ON pic.ii = it.id");
  s->Execute({}, nullptr, 0, false, nullptr);
  Lines first = ResultRows(*s->GetResultCursor());
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (Lines{"1|a", "2|e", "3|b", "3|c", "4|NULL", "5|NULL"}));
  auto change = NewStatement();
  change->Prepare("UPDATE pic SET ii = 4 WHERE ip = 1");
  change->Execute({}, nullptr, 0, false, nullptr);
  s->Execute({}, nullptr, 0, false, nullptr);
  Lines second = ResultRows(*s->GetResultCursor());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (Lines{"1|NULL", "2|e", "3|b", "3|c", "4|a", "5|NULL"}));
}

// A join probed for many outer rows reads its inner table into memory once
// and finds each outer row's rows there: every row comes as one probe of
// its own outer row finds it, in the same order (a key's rows in the index's
// order), deleted rows and NULL keys (equal to each other) included.
TEST_F(SelectResultTest, ManyTimesProbedJoinsGiveTheRowsOfEachProbe) {
  const uint32_t seed = uint32_t(TestSeed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{seed};
  auto some = [&](int range) { return random() % 8 == 0 ? Value{} : Value{int32_t(random() % range) + 1}; };
  constexpr int kItems = 80;
  std::vector<Row> items, pictures, categories;
  for (int id = 1; id <= kItems; ++id) items.push_back({id, some(14), some(45)});
  for (int ip = 1; ip <= 160; ++ip) pictures.push_back({ip, some(45), "c" + std::to_string(random() % 6), some(14)});
  for (int ic = 1; ic <= 12; ++ic) categories.push_back({ic, "n" + std::to_string(ic)});
  const IndexShape key{.name = "", .fields = {1}, .unique = true};
  CreateTable("it", {{.name = "id"}, {.name = "c"}, {.name = "k"}}, items, {}, &key);
  CreateTable("pic", {{.name = "ip"}, {.name = "ii"}, {.name = "cap", .type = dtString, .size = 10}, {.name = "ic"}},
              pictures, {{.name = "ITEM", .fields = {2}}}, &key);
  CreateTable("cat", {{.name = "ic"}, {.name = "name", .type = dtString, .size = 10}}, categories, {}, &key);
  std::string every_seventh;
  for (int ip = 7; ip <= 160; ip += 7) every_seventh += (every_seventh.empty() ? "" : ", ") + std::to_string(ip);
  for (const std::string& sql :
       {"DELETE FROM pic WHERE ip IN (" + every_seventh + ")", std::string("DELETE FROM cat WHERE ic = 5")}) {
    auto change = NewStatement();
    change->Prepare(sql);
    change->Execute({}, nullptr, 0, false, nullptr);
  }
  struct Case {
    const char* head;  // the statement up to its WHERE
    const char* tail;  // what follows the WHERE
    bool ordered;      // the driver is fixed: rows come in its key's order
  };
  const Case cases[] = {
      {"SELECT it.id, cat.name FROM it LEFT OUTER JOIN cat ON it.c = cat.ic", "", true},
      {"SELECT it.id, pic.ip, pic.cap FROM it LEFT OUTER JOIN pic ON pic.ii = it.k", "", true},
      {"SELECT it.id, pic.ip FROM it LEFT OUTER JOIN pic ON pic.ii = it.k AND pic.cap <> 'c3'", "", true},
      {"SELECT it.id, pic.ip, cat.name FROM it LEFT OUTER JOIN pic ON pic.ii = it.k "
       "LEFT OUTER JOIN cat ON cat.ic = pic.ic",
       "", true},
      {"SELECT it.id, COUNT(*), MIN(pic.cap), MAX(cat.name) FROM it LEFT OUTER JOIN pic ON pic.ii = it.k "
       "LEFT OUTER JOIN cat ON cat.ic = it.c",
       " GROUP BY it.id", true},
      {"SELECT it.id, pic.ip FROM it INNER JOIN pic ON pic.ii = it.k", "", false},
      {"SELECT it.id, pic.ip FROM it, pic", " AND pic.ii = it.k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    try {
      const std::string tail = c.tail;
      const bool where_given = tail.rfind(" AND", 0) == 0;
      Lines whole = Rows(std::string(c.head) + (where_given ? " WHERE 1 = 1" : "") + tail, !c.ordered);
      Lines each;
      for (int id = 1; id <= kItems; ++id) {
        const std::string where = " WHERE it.id = " + std::to_string(id);
        for (std::string& row : Rows(std::string(c.head) + where + tail, false)) each.push_back(std::move(row));
      }
      if (!c.ordered) std::sort(each.begin(), each.end());
      EXPECT_EQ(whole, each);
    } catch (const EKVDBEngineError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A join probing a unique index with the values of its outer rows finds the
// keys of a block of outer rows at once and reads their records in file
// order: the rows, their order and the all-NULL rows of an outer join are
// those of the same join answered row by row (the equality written so that
// no index is probed), with missing keys, NULL keys, deleted records, a
// condition on the target, TOP, a non-unique index, a chain of joins, a
// prepared join run again after changes by other statements and a run
// inside a transaction that changed the target.
TEST_F(SelectResultTest, BatchedProbesGiveTheRowsOfProbesOneByOne) {
  const uint32_t seed = uint32_t(TestSeed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{seed};
  constexpr int kOuter = 3000, kTarget = 2000;
  std::vector<Row> outer, target, third;
  for (int id = 1; id <= kOuter; ++id) {
    // Keys past the target's last are missing; one in ten is NULL.
    const Value bk = random() % 10 == 0 ? Value{} : Value{int32_t(random() % (kTarget + 200)) + 1};
    const Value g = random() % 5 == 0 ? Value{int32_t(random() % 500) + 1} : Value{};
    outer.push_back({int32_t(kOuter + 1 - id), bk, g});
  }
  for (int id = 1; id <= kTarget; ++id)
    target.push_back({id, "v" + std::to_string(random() % 1000), int32_t(random() % 500) + 1});
  for (int id = 1; id <= 400; ++id) third.push_back({id, "x" + std::to_string(id)});
  const IndexShape key{.name = "", .fields = {1}, .unique = true};
  CreateTable("po", {{.name = "id"}, {.name = "bk"}, {.name = "g"}}, outer, {}, &key);
  CreateTable("pt", {{.name = "id"}, {.name = "val", .type = dtString, .size = 12}, {.name = "grp"}}, target,
              {{.name = "GRP", .fields = {3}}}, &key);
  CreateTable("p3", {{.name = "id"}, {.name = "x", .type = dtString, .size = 8}}, third, {}, &key);
  Run("DELETE FROM pt WHERE id - (id / 9) * 9 = 4");
  struct Case {
    std::string batched, row_by_row;
  };
  const std::vector<Case> cases = {
      {"SELECT po.id, pt.val FROM po, pt WHERE po.bk = pt.id",
       "SELECT po.id, pt.val FROM po, pt WHERE po.bk + 0 = pt.id"},
      {"SELECT po.id, pt.val FROM po INNER JOIN pt ON pt.id = po.bk",
       "SELECT po.id, pt.val FROM po INNER JOIN pt ON pt.id = po.bk + 0"},
      {"SELECT po.id, pt.id, pt.val FROM po LEFT OUTER JOIN pt ON po.bk = pt.id",
       "SELECT po.id, pt.id, pt.val FROM po LEFT OUTER JOIN pt ON po.bk + 0 = pt.id"},
      {"SELECT po.id, pt.val FROM po LEFT OUTER JOIN pt ON pt.id = po.bk AND pt.grp > 100",
       "SELECT po.id, pt.val FROM po LEFT OUTER JOIN pt ON pt.id = po.bk + 0 AND pt.grp > 100"},
      {"SELECT po.id, pt.val FROM po, pt WHERE po.bk = pt.id TOP 150",
       "SELECT po.id, pt.val FROM po, pt WHERE po.bk + 0 = pt.id TOP 150"},
      {"SELECT po.id, pt.val FROM po, pt WHERE po.bk = pt.id TOP 1",
       "SELECT po.id, pt.val FROM po, pt WHERE po.bk + 0 = pt.id TOP 1"},
      {"SELECT po.id, pt.id FROM po, pt WHERE po.g = pt.grp",
       "SELECT po.id, pt.id FROM po, pt WHERE po.g + 0 = pt.grp"},
      {"SELECT po.id, pt.val, p3.x FROM po LEFT OUTER JOIN pt ON po.bk = pt.id LEFT OUTER JOIN p3 ON p3.id = pt.grp",
       "SELECT po.id, pt.val, p3.x FROM po LEFT OUTER JOIN pt ON po.bk + 0 = pt.id "
       "LEFT OUTER JOIN p3 ON p3.id = pt.grp + 0"},
      {"SELECT po.id, COUNT(*) FROM po, pt WHERE po.bk = pt.id AND pt.val <> 'v7' GROUP BY po.id",
       "SELECT po.id, COUNT(*) FROM po, pt WHERE po.bk + 0 = pt.id AND pt.val <> 'v7' GROUP BY po.id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batched);
    try {
      const Lines expected = Rows(c.row_by_row, false);
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(Rows(c.batched, false), expected);
    } catch (const EKVDBEngineError& e) {
      ADD_FAILURE() << e.what();
    }
  }
  if (!SqlTestsRemote()) {
    // The batch reads the target's records in a few gathered reads.
    TDataCursor probe(ReadFolder());
    probe.SetTableName("pt");
    probe.OpenCursor();
    const uint64_t before = probe.GetTable()->DataFile()->GatherReads();
    Rows(cases[0].batched, false);
    EXPECT_GT(probe.GetTable()->DataFile()->GatherReads(), before);
    probe.CloseCursor();
  }
  // A prepared join run again sees what other statements changed between
  // its runs, and inside a transaction the changes the transaction made.
  auto prepared = NewStatement();
  prepared->Prepare(cases[2].batched);
  auto check = [&](const char* when) { ExpectRunAgainGives(*prepared, cases[2].row_by_row, when); };
  check("first run");
  Run("UPDATE pt SET id = id + 5000 WHERE id - (id / 7) * 7 = 0");
  Run("UPDATE pt SET val = 'changed' WHERE id BETWEEN 300 AND 900");
  Run("DELETE FROM pt WHERE id BETWEEN 100 AND 150");
  Run("INSERT INTO pt (id, val, grp) VALUES (2100, 'added', 1)");
  Run("INSERT INTO pt (id, val, grp) VALUES (7, 'back', 2)");
  check("after changes");
  Run("START TRANSACTION");
  Run("UPDATE pt SET val = 'inside' WHERE id < 1000");
  Run("DELETE FROM pt WHERE id BETWEEN 1500 AND 1600");
  check("inside a transaction");
  Run("ROLLBACK");
  check("after the rollback");
}

// A join probing the unique key of a small table whose records the walk
// holds in memory takes each outer row's record by its key's place in a
// table of the target's records: the rows, their order and the all-NULL
// rows of an outer join are those of the same join answered row by row,
// with missing, NULL and negative keys, deleted records, keys too far apart
// to be placed (searched as before), a chain of such joins, a prepared join
// run again after changes by this statement's session and by another one,
// and a run inside a transaction that changed the target.
TEST_F(SelectResultTest, ProbesTakingRecordsByKeyGiveTheRowsOfProbesOneByOne) {
  std::vector<Row> outer, near, far;
  for (int id = 1; id <= 60; ++id) {
    const Value k = id % 11 == 0 ? Value{} : Value{int32_t((id * 7) % 50) - 5};
    outer.push_back({id, k, int32_t((id * 13) % 45)});
  }
  // Keys -4..40 with a gap, and keys thousands apart.
  for (int id = -4; id <= 40; ++id)
    if (id != 17) near.push_back({id, "n" + std::to_string(id), int32_t((id * 3) % 40)});
  for (int i = 1; i <= 30; ++i) far.push_back({i * 1000, "f" + std::to_string(i)});
  const IndexShape key{.name = "", .fields = {1}, .unique = true};
  CreateTable("mo", {{.name = "id"}, {.name = "k"}, {.name = "f"}}, outer, {}, &key);
  CreateTable("mn", {{.name = "id"}, {.name = "val", .type = dtString, .size = 8}, {.name = "nx"}}, near, {}, &key);
  CreateTable("mf", {{.name = "id"}, {.name = "val", .type = dtString, .size = 8}}, far, {}, &key);
  Run("DELETE FROM mn WHERE id = 3 OR id = 25");
  Run("UPDATE mo SET f = f * 1000 WHERE id < 20");
  struct Case {
    std::string by_key, row_by_row;
  };
  const std::vector<Case> cases = {
      {"SELECT mo.id, mn.val FROM mo, mn WHERE mo.k = mn.id",
       "SELECT mo.id, mn.val FROM mo, mn WHERE mo.k + 0 = mn.id"},
      {"SELECT mo.id, mn.id, mn.val FROM mo LEFT OUTER JOIN mn ON mn.id = mo.k",
       "SELECT mo.id, mn.id, mn.val FROM mo LEFT OUTER JOIN mn ON mn.id = mo.k + 0"},
      {"SELECT mo.id, mn.val FROM mo, mn WHERE mo.k = mn.id AND mn.nx > 10",
       "SELECT mo.id, mn.val FROM mo, mn WHERE mo.k + 0 = mn.id AND mn.nx > 10"},
      {"SELECT mo.id, mf.val FROM mo LEFT OUTER JOIN mf ON mf.id = mo.f",
       "SELECT mo.id, mf.val FROM mo LEFT OUTER JOIN mf ON mf.id = mo.f + 0"},
      {"SELECT mo.id, mn.val, m2.val FROM mo, mn, mn m2 WHERE mo.k = mn.id AND mn.nx = m2.id",
       "SELECT mo.id, mn.val, m2.val FROM mo, mn, mn m2 WHERE mo.k + 0 = mn.id AND mn.nx + 0 = m2.id"},
      {"SELECT COUNT(*), SUM(mn.nx) FROM mo, mn WHERE mo.k = mn.id AND mo.id > 5",
       "SELECT COUNT(*), SUM(mn.nx) FROM mo, mn WHERE mo.k + 0 = mn.id AND mo.id > 5"},
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.by_key);
      try {
        const Lines expected = Rows(c.row_by_row, false);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(Rows(c.by_key, false), expected);
      } catch (const EKVDBEngineError& e) {
        ADD_FAILURE() << e.what();
      }
    }
  };
  check("first run");
  auto prepared = NewStatement();
  prepared->Prepare(cases[1].by_key);
  auto check_prepared = [&](const char* when) { ExpectRunAgainGives(*prepared, cases[1].row_by_row, when); };
  check_prepared("prepared, first run");
  Run("UPDATE mn SET val = 'changed' WHERE id BETWEEN 5 AND 9");
  Run("UPDATE mn SET id = id + 100 WHERE id = 12");
  Run("INSERT INTO mn (id, val, nx) VALUES (17, 'back', 4)");
  check_prepared("prepared, after changes");
  if (!SqlTestsRemote()) {
    TDataSession other_session(GetEngine());
    TDataDirectory* other = other_session.OpenDirectory("Other", dir_.path());
    for (const char* sql : {"DELETE FROM mn WHERE id = 20", "UPDATE mn SET val = 'other' WHERE id = 30",
                            "INSERT INTO mn (id, val, nx) VALUES (3, 'again', 1)"}) {
      TQueryStatement s(other);
      s.Prepare(sql);
      s.Execute({}, nullptr, 0, false, nullptr);
    }
    other_session.CloseDirectory(other);
    check_prepared("prepared, after another session's changes");
  }
  Run("START TRANSACTION");
  Run("UPDATE mn SET val = 'inside' WHERE id < 10");
  Run("DELETE FROM mn WHERE id BETWEEN 30 AND 33");
  check("inside a transaction");
  check_prepared("prepared, inside a transaction");
  Run("ROLLBACK");
  check("after the rollback");
}

// A small target whose records stand in key order, one key apart, is probed
// by each key's place among its records; the rows are those of the same join
// answered row by row however the records break that order: two records
// swapped in the middle, a key deleted, a key moved far away, keys below
// zero, outer keys past either end and NULL. A prepared join run again after
// another session moved a key and deleted the last record gives the rows of
// a fresh statement.
TEST_F(SelectResultTest, ProbesByPlaceAmongOrderedRecordsGiveTheRowsOfProbesOneByOne) {
  std::vector<Row> outer;
  for (int id = 1; id <= 70; ++id) {
    const Value k = id % 13 == 0 ? Value{} : Value{int32_t((id * 11) % 58) - 14};
    outer.push_back({id, k, int32_t((id * 5) % 47) - 12});
  }
  const IndexShape key{.name = "", .fields = {1}, .unique = true};
  CreateTable("po", {{.name = "id"}, {.name = "k"}, {.name = "f"}}, outer, {}, &key);
  struct Layout {
    const char* name;
    int first;          // the first key; 40 keys one apart follow it
    int swap_at;        // this record and the next hold each other's keys (0: none)
    const char* after;  // a change made once the table is filled (empty: none)
  };
  const Layout layouts[] = {
      {"in key order", 1, 0, ""},
      {"two records swapped", 1, 7, ""},
      {"swapped at the end", 1, 39, ""},
      {"a key deleted", 1, 0, "DELETE FROM {} WHERE id = 15"},
      {"a key moved far away", 1, 0, "UPDATE {} SET id = 500 WHERE id = 22"},
      {"keys below zero", -10, 0, ""},
  };
  int table_no = 0;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    const std::string t = "pk" + std::to_string(++table_no);
    std::vector<Row> target;
    for (int i = 0; i < 40; ++i) {
      const int place = l.swap_at != 0 && i + 1 == l.swap_at ? i + 1 : l.swap_at != 0 && i == l.swap_at ? i - 1 : i;
      const int id = l.first + place;
      target.push_back({id, "v" + std::to_string(id), int32_t((id * 3) % 40)});
    }
    CreateTable(t, {{.name = "id"}, {.name = "val", .type = dtString, .size = 8}, {.name = "nx"}}, target, {}, &key);
    if (*l.after) {
      std::string sql = l.after;
      sql.replace(sql.find("{}"), 2, t);
      Run(sql);
    }
    const std::pair<std::string, std::string> cases[] = {
        {"SELECT po.id, t.val FROM po, " + t + " t WHERE po.k = t.id",
         "SELECT po.id, t.val FROM po, " + t + " t WHERE po.k + 0 = t.id"},
        {"SELECT po.id, t.id, t.val FROM po LEFT OUTER JOIN " + t + " t ON t.id = po.k",
         "SELECT po.id, t.id, t.val FROM po LEFT OUTER JOIN " + t + " t ON t.id = po.k + 0"},
        {"SELECT COUNT(*), SUM(t2.nx) FROM po, " + t + " t, " + t + " t2 WHERE po.f = t.id AND t.nx = t2.id",
         "SELECT COUNT(*), SUM(t2.nx) FROM po, " + t + " t, " + t + " t2 WHERE po.f + 0 = t.id AND t.nx + 0 = t2.id"},
    };
    for (const auto& [by_place, row_by_row] : cases) {
      SCOPED_TRACE(by_place);
      try {
        const Lines expected = Rows(row_by_row, false);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(Rows(by_place, false), expected);
      } catch (const EKVDBEngineError& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
  if (SqlTestsRemote()) return;
  auto prepared = NewStatement();
  prepared->Prepare("SELECT po.id, t.id, t.val FROM po LEFT OUTER JOIN pk1 t ON t.id = po.k");
  const std::string fresh = "SELECT po.id, t.id, t.val FROM po LEFT OUTER JOIN pk1 t ON t.id = po.k + 0";
  ExpectRunAgainGives(*prepared, fresh, "prepared, first run");
  TDataSession other_session(GetEngine());
  TDataDirectory* other = other_session.OpenDirectory("Other", dir_.path());
  for (const char* sql : {"UPDATE pk1 SET id = 300 WHERE id = 9", "DELETE FROM pk1 WHERE id = 40"}) {
    TQueryStatement s(other);
    s.Prepare(sql);
    s.Execute({}, nullptr, 0, false, nullptr);
  }
  other_session.CloseDirectory(other);
  ExpectRunAgainGives(*prepared, fresh, "prepared, after another session's changes");
}

// A SELECT under its held read steps its driver through the records memory
// keeps and takes each probed record from there. The rows, in the driver's
// natural order, are those of the records as they stand: free slots first,
// in the middle and last are passed over, keys that are not there give NULL,
// and a table too large to be held whole gives the same rows. A prepared
// statement run again after another session changed and deleted records sees
// the changes.
TEST_F(SelectResultTest, HeldWalksAndProbesGiveTheRecordsAsTheyStand) {
  const IndexShape key{.name = "", .fields = {1}, .unique = true};
  struct Shape {
    const char* name;
    int count;
  };
  const Shape shapes[] = {{"held whole", 40}, {"larger than one read", 700}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string t = "hw" + std::to_string(shape.count);
    // id -> (nx, val) of the live records; ids ascend with their slots.
    std::map<int, std::pair<int, std::string>> live;
    std::vector<Row> rows;
    for (int id = 1; id <= shape.count; ++id) {
      const int nx = (id * 7) % (shape.count + 5);
      live[id] = {nx, "v" + std::to_string(id)};
      rows.push_back({id, "v" + std::to_string(id), int32_t(nx)});
    }
    CreateTable(t, {{.name = "id"}, {.name = "val", .type = dtString, .size = 8}, {.name = "nx"}}, rows, {}, &key);
    for (const int id : {1, shape.count / 2, shape.count}) {
      Run("DELETE FROM " + t + " WHERE id = " + std::to_string(id));
      live.erase(id);
    }
    const std::string walk = "SELECT d.id, t.id, t.val FROM " + t + " d LEFT OUTER JOIN " + t + " t ON t.id = d.nx";
    auto expected = [&](int least_nx) {
      Lines out;
      for (const auto& [id, record] : live) {
        if (record.first < least_nx) continue;
        const auto found = live.find(record.first);
        out.push_back(std::to_string(id) + "|" +
                      (found == live.end() ? "NULL|NULL" : std::to_string(found->first) + "|" + found->second.second));
      }
      return out;
    };
    auto totals = [&]() {
      int count = 0;
      int64_t sum = 0;
      for (const auto& [id, record] : live) {
        const auto found = live.find(record.first);
        if (found == live.end()) continue;
        ++count;
        sum += found->second.first;
      }
      return Lines{std::to_string(count) + "|" + std::to_string(sum)};
    };
    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      ExpectRows(walk, expected(0), true);
      ExpectRows(walk + " WHERE d.nx > 3", expected(4), true);
      ExpectRows("SELECT COUNT(*), SUM(t.nx) FROM " + t + " d, " + t + " t WHERE d.nx = t.id", totals());
    };
    check("first run");
    if (SqlTestsRemote()) continue;
    auto prepared = NewStatement();
    prepared->Prepare(walk);
    prepared->Execute({}, nullptr, 0, false, nullptr);
    EXPECT_EQ(ResultRows(*prepared->GetResultCursor()), expected(0));
    TDataSession other_session(GetEngine());
    TDataDirectory* other = other_session.OpenDirectory("Other", dir_.path());
    const std::string changes[] = {"UPDATE " + t + " SET nx = nx + 1, val = 'w' WHERE id BETWEEN 5 AND 9",
                                   "DELETE FROM " + t + " WHERE id = 12"};
    for (const std::string& sql : changes) {
      TQueryStatement s(other);
      s.Prepare(sql);
      s.Execute({}, nullptr, 0, false, nullptr);
    }
    other_session.CloseDirectory(other);
    for (int id = 5; id <= 9; ++id) live[id] = {live[id].first + 1, "w"};
    live.erase(12);
    prepared->Execute({}, nullptr, 0, false, nullptr);
    EXPECT_EQ(ResultRows(*prepared->GetResultCursor()), expected(0)) << "prepared, after another session's changes";
    check("after another session's changes");
  }
}

// Joins probing a unique key of each whole-number type through the table of
// its keys, with tests of columns against constants written on either side:
// keys below zero, above the signed range of their size and past 32 bits,
// NULL keys and a gap among the keys. The rows are those of the same join
// written so that no key is probed (+ 0).
TEST_F(SelectResultTest, KeyedJoinsOfEachWholeNumberTypeGiveTheRowsOfTheWholeTest) {
  struct Type {
    const char* name;
    int64_t base;  // the smallest key
  };
  const Type types[] = {{"SMALLINT", -5}, {"WORD", 65500}, {"INTEGER", -2000000000}, {"LARGEINT", 6000000000}};
  for (const Type& t : types) {
    SCOPED_TRACE(t.name);
    const std::string ty = t.name, o = std::string("wo_") + t.name, n = std::string("wn_") + t.name;
    auto at = [&](int64_t step) { return std::to_string(t.base + step); };
    Run("CREATE TABLE " + o + " (id INTEGER, k " + ty + ", v " + ty + ", PRIMARY KEY (id))");
    Run("CREATE TABLE " + n + " (id " + ty + ", v " + ty + ", PRIMARY KEY (id))");
    for (int id = 1; id <= 40; ++id) {
      const std::string k = id % 9 == 0 ? "NULL" : at((id * 7) % 30);
      Run("INSERT INTO " + o + " (id, k, v) VALUES (" + std::to_string(id) + ", " + k + ", " + at(id % 5) + ")");
    }
    for (int j = 0; j < 30; ++j)
      if (j != 11) Run("INSERT INTO " + n + " (id, v) VALUES (" + at(j) + ", " + at((j * 3) % 10) + ")");
    const std::pair<std::string, std::string> cases[] = {
        {"SELECT o.id, n.v FROM " + o + " o, " + n + " n WHERE o.k = n.id AND n.v > " + at(4),
         "SELECT o.id, n.v FROM " + o + " o, " + n + " n WHERE o.k + 0 = n.id AND n.v > " + at(4)},
        {"SELECT o.id, n.id FROM " + o + " o LEFT OUTER JOIN " + n + " n ON n.id = o.k WHERE " + at(2) + " >= o.v",
         "SELECT o.id, n.id FROM " + o + " o LEFT OUTER JOIN " + n + " n ON n.id = o.k + 0 WHERE " + at(2) + " >= o.v"},
        {"SELECT COUNT(*), SUM(o.id) FROM " + o + " o, " + n + " n WHERE o.k = n.id AND n.v <> " + at(3) +
             " AND o.v = " + at(1),
         "SELECT COUNT(*), SUM(o.id) FROM " + o + " o, " + n + " n WHERE o.k + 0 = n.id AND n.v <> " + at(3) +
             " AND o.v = " + at(1)},
    };
    for (const auto& [by_key, row_by_row] : cases) {
      SCOPED_TRACE(by_key);
      try {
        const Lines expected = Rows(row_by_row);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(Rows(by_key), expected);
      } catch (const EKVDBEngineError& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// An unindexed join whose equality has arithmetic on either side (a.y =
// b.b + 3), in an ON or in a WHERE over a join of every row, keeps the inner
// rows under their side's value: the rows are the same as where the same
// test is written so that no side stands alone. NULLs on either side, a side
// of another type than whole numbers, outer joins and joins that meet
// nothing are among the cases.
TEST_F(SelectResultTest, ArithmeticEqualityJoinsGiveTheRowsOfTheWholeTest) {
  const uint32_t seed = uint32_t(TestSeed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{seed};
  auto small = [&](int range) { return random() % 9 == 0 ? Value{} : Value{int32_t(random() % range) - 3}; };
  std::vector<Row> ra, rb, rc;
  for (int id = 1; id <= 40; ++id) ra.push_back({id, small(20), double(int(random() % 12)) / 2});
  for (int id = 1; id <= 50; ++id) rb.push_back({id, small(20), small(6)});
  for (int id = 1; id <= 30; ++id) rc.push_back({id, small(10)});
  CreateTable("ja", {{.name = "id"}, {.name = "y"}, {.name = "f", .type = dtFloat}}, ra);
  CreateTable("jb", {{.name = "id"}, {.name = "b"}, {.name = "z"}}, rb);
  CreateTable("jc", {{.name = "id"}, {.name = "c"}}, rc);
  struct Case {
    const char* hashed;
    const char* whole;  // the same test with each side reading both tables
  };
  const Case cases[] = {
      {"SELECT ja.id, jb.id FROM ja, jb WHERE ja.y = jb.b + 3",
       "SELECT ja.id, jb.id FROM ja, jb WHERE ja.y + 0 * jb.id = jb.b + 3 + 0 * ja.id"},
      {"SELECT ja.id, jb.id FROM ja, jb WHERE jb.b + 3 = ja.y",
       "SELECT ja.id, jb.id FROM ja, jb WHERE jb.b + 3 + 0 * ja.id = ja.y + 0 * jb.id"},
      {"SELECT ja.id, jb.id FROM ja, jb WHERE ja.y * 2 = jb.b - jb.z",
       "SELECT ja.id, jb.id FROM ja, jb WHERE ja.y * 2 + 0 * jb.id = jb.b - jb.z + 0 * ja.id"},
      {"SELECT ja.id, jb.id FROM ja, jb WHERE ja.y = -jb.b AND jb.z > 0",
       "SELECT ja.id, jb.id FROM ja, jb WHERE ja.y + 0 * jb.id = -jb.b + 0 * ja.id AND jb.z > 0"},
      {"SELECT ja.id, jb.id FROM ja INNER JOIN jb ON ja.y = jb.b + 1",
       "SELECT ja.id, jb.id FROM ja INNER JOIN jb ON ja.y + 0 * jb.id = jb.b + 1 + 0 * ja.id"},
      {"SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON jb.b + 1 = ja.y",
       "SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON jb.b + 1 + 0 * ja.id = ja.y + 0 * jb.id"},
      // Floats: a side that is no whole number.
      {"SELECT ja.id, jb.id FROM ja, jb WHERE ja.f = jb.b + 1",
       "SELECT ja.id, jb.id FROM ja, jb WHERE ja.f + 0 * jb.id = jb.b + 1 + 0 * ja.id"},
      {"SELECT ja.id, jb.id FROM ja, jb WHERE ja.y = jb.b + 0.5",
       "SELECT ja.id, jb.id FROM ja, jb WHERE ja.y + 0 * jb.id = jb.b + 0.5 + 0 * ja.id"},
      // Nothing meets; three tables, the equality between the last two.
      {"SELECT COUNT(*), SUM(ja.id) FROM ja, jb, jc WHERE jb.b = jc.c + 1000",
       "SELECT COUNT(*), SUM(ja.id) FROM ja, jb, jc WHERE jb.b + 0 * jc.id = jc.c + 1000 + 0 * jb.id"},
      {"SELECT ja.id, jb.id, jc.id FROM ja, jb, jc WHERE jb.b = jc.c + 2 AND ja.id < 4",
       "SELECT ja.id, jb.id, jc.id FROM ja, jb, jc WHERE jb.b + 0 * jc.id = jc.c + 2 + 0 * jb.id AND ja.id < 4"},
      {"SELECT ja.id, jc.id FROM ja, jb, jc WHERE ja.y = jb.b AND jb.z = jc.c * 2",
       "SELECT ja.id, jc.id FROM ja, jb, jc WHERE ja.y + 0 * jb.id = jb.b + 0 * ja.id AND "
       "jb.z + 0 * jc.id = jc.c * 2 + 0 * jb.id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hashed);
    try {
      EXPECT_EQ(Rows(c.hashed), Rows(c.whole));
    } catch (const EKVDBEngineError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// An unindexed equality join keeps the inner rows in memory under their key
// and finds an outer row's rows by it: keys close together by their place,
// keys far apart by a search. Whatever the keys' layout (gaps, duplicates,
// NULLs, negatives, the ends of the type) and wherever the outer key falls
// (below, among, between, above the inner keys), the rows are those of the
// same test made on every pair of rows.
TEST_F(SelectResultTest, UnindexedEqualityJoinsFindEachKeysRowsWhereverTheKeysLie) {
  const Value null{};
  const std::vector<Value> outer_keys{null, -5, -4, -3, -1, 0,    1,     2,         3,
                                      6,    7,  8,  9,  40, 1000, 99999, INT32_MIN, INT32_MAX};
  struct Layout {
    const char* what;
    std::vector<Value> keys;
  };
  const Layout layouts[] = {
      {"close together, with gaps, duplicates and NULLs", {1, 3, 3, 7, null, -4, 8, 3, null}},
      {"one key", {7}},
      {"only NULLs", {null, null}},
      {"far apart", {1, 1000, 1000, -3, 99999, null}},
      {"the ends of the type", {INT32_MIN, INT32_MAX, 0, INT32_MIN}},
  };
  std::vector<Row> outer;
  for (size_t i = 0; i < outer_keys.size(); ++i) outer.push_back({int32_t(i + 1), outer_keys[i]});
  CreateTable("ko", {{.name = "id"}, {.name = "k"}}, outer);
  for (size_t n = 0; n < std::size(layouts); ++n) {
    const Layout& layout = layouts[n];
    SCOPED_TRACE(layout.what);
    const std::string inner = "ki" + std::to_string(n);
    std::vector<Row> rows;
    for (size_t i = 0; i < layout.keys.size(); ++i) rows.push_back({int32_t(i + 1), layout.keys[i]});
    CreateTable(inner, {{.name = "id"}, {.name = "k"}}, rows);
    for (const char* join : {"INNER", "LEFT OUTER"}) {
      const std::string head =
          std::string("SELECT ko.id, ") + inner + ".id FROM ko " + join + " JOIN " + inner + " ON ";
      try {
        const Lines hashed = Rows(head + "ko.k = " + inner + ".k");
        EXPECT_EQ(hashed, Rows(head + "ko.k + 0 * " + inner + ".id = " + inner + ".k + 0 * ko.id")) << join;
        EXPECT_FALSE(hashed.empty()) << join;
      } catch (const EKVDBEngineError& e) {
        ADD_FAILURE() << join << ": " << e.what();
      }
    }
  }
}

// A result with a memo column holds more rows than a cursor may keep BLOBs
// open: each row's BLOBs are given back once the row is written.
TEST_F(SelectResultTest, MemoColumnsFitResultsOfAnyLength) {
  std::vector<Row> rows;
  for (int id = 1; id <= 300; ++id) rows.push_back({id, "note " + std::to_string(id % 150)});
  CreateTable("m", {{.name = "id"}, {.name = "note", .type = dtBlob, .sub_type = dstMemo}}, rows);
  struct Case {
    const char* sql;
    size_t count;
    const char* row;  // one row of the result
  };
  const Case cases[] = {{"SELECT id, note FROM m", 300, "217|note 67"},
                        {"SELECT id, note FROM m GROUP BY id", 300, "217|note 67"},
                        {"SELECT id, note FROM m ORDER BY id DESC TOP 200", 200, "217|note 67"},
                        {"SELECT id, note, COUNT(*) FROM m GROUP BY id", 300, "217|note 67|1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      const Lines got = Rows(c.sql);
      ASSERT_EQ(got.size(), c.count);
      EXPECT_NE(std::find(got.begin(), got.end(), c.row), got.end());
    } catch (const EKVDBEngineError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Grouped rows keep their memos, as written and as rewritten when their
// totals are finished or the rows are dropped by HAVING, also when the
// statement runs again; the rows go into the result's indexes once the
// groups are made: the result reads the same along its grouping index as
// along its own order.
TEST_F(SelectResultTest, GroupedRowsKeepTheirMemosAndTheirKeys) {
  std::vector<Row> rows;
  std::map<int, std::string> notes;
  for (int id = 1; id <= 240; ++id) {
    // Memos of one block and of several; one in 11 is NULL.
    const std::string note =
        id % 11 == 0 ? "" : std::string(size_t(id * 7 % 1300), char('a' + id % 26)) + "#" + std::to_string(id);
    rows.push_back({id, id % 11 == 0 ? Value{} : Value{note}});
    notes[id] = id % 11 == 0 ? "NULL" : note;
  }
  CreateTable("gm", {{.name = "id"}, {.name = "note", .type = dtBlob, .sub_type = dstMemo}}, rows);
  struct Case {
    const char* sql;
    std::function<bool(int)> kept;  // the ids in the result
    const char* tail;               // what each line has after the memo
  };
  const Case cases[] = {
      {"SELECT id, note FROM gm GROUP BY id", [](int) { return true; }, ""},
      {"SELECT id, note, COUNT(*) FROM gm GROUP BY id", [](int) { return true; }, "|1"},
      {"SELECT id, note, COUNT(*) FROM gm GROUP BY id HAVING id > 200 OR id < 5",
       [](int id) { return id > 200 || id < 5; }, "|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      Lines want;
      for (const auto& [id, note] : notes)
        if (c.kept(id)) want.push_back(std::to_string(id) + "|" + note + c.tail);
      std::sort(want.begin(), want.end());
      auto s = Run(c.sql);
      TDataCursor& result = *s->GetResultCursor();
      Lines got = ResultRows(result);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
      result.SelectIndex(1);
      Lines by_group = ResultRows(result);
      EXPECT_TRUE(std::is_sorted(by_group.begin(), by_group.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a) < std::stoi(b);
      }));
      std::sort(by_group.begin(), by_group.end());
      EXPECT_EQ(by_group, want);
      // A second execution writes the rows and their memos into the result
      // again, over the blocks the first one left cached.
      TDataCursor* again = s->Execute({}, nullptr, 0, false, nullptr);
      ASSERT_NE(again, nullptr);
      got = ResultRows(*again);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
    } catch (const EKVDBEngineError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Memos read in the order they lie, from a table whose BLOB file is larger
// than its cache, go through buffers that are reused along the walk, as do
// the result's own when it is read back: each row still reads its own memo
// (NULL, shorter or longer than the one before, longer than a block), on
// every read of the result, and the result keeps the memos it was made with
// when the table's memos change after it.
TEST_F(SelectResultTest, MemosReadThroughReusedBuffersKeepTheirOwnBytes) {
  constexpr int kRows = 2400;
  // Round r of row id's memo: NULL for one row in 13, mostly within a
  // block, one row in 7 up to a few blocks.
  auto note_of = [](int id, int round) -> std::string {
    if ((id + round) % 13 == 0) return "";
    const size_t length = size_t((id * 37 + round * 11) % (id % 7 == 0 ? 1700 : 400));
    return std::string(length, char('a' + (id + round) % 26)) + "#" + std::to_string(id);
  };
  std::vector<int> round(kRows + 1, 0);
  std::vector<Row> rows;
  for (int id = 1; id <= kRows; ++id) {
    const std::string note = note_of(id, 0);
    rows.push_back({id, id % 5, note.empty() ? Value{} : Value{note}});
  }
  CreateTable("mm", {{.name = "id"}, {.name = "k"}, {.name = "note", .type = dtBlob, .sub_type = dstMemo}}, rows);
  CreateTable("mk", {{.name = "k"}, {.name = "label", .type = dtString, .size = 10}},
              {{1, "one"}, {2, "two"}, {3, "three"}});
  auto want = [&] {
    Lines lines;
    const char* labels[] = {"NULL", "one", "two", "three", "NULL"};
    for (int id = 1; id <= kRows; ++id) {
      const std::string note = note_of(id, round[size_t(id)]);
      lines.push_back(std::to_string(id) + "|" + labels[id % 5] + "|" + (note.empty() ? "NULL" : note));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  auto sorted_rows = [](TDataCursor& c) {
    Lines got = ResultRows(c);
    std::sort(got.begin(), got.end());
    return got;
  };
  const char* cases[] = {"SELECT mm.id, mk.label, mm.note FROM mm LEFT OUTER JOIN mk ON mm.k = mk.k GROUP BY mm.id",
                         "SELECT mm.id, mk.label, mm.note FROM mm LEFT OUTER JOIN mk ON mm.k = mk.k"};
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    try {
      const Lines before = want();
      auto s = Run(sql);
      TDataCursor& result = *s->GetResultCursor();
      EXPECT_EQ(sorted_rows(result), before);
      EXPECT_EQ(sorted_rows(result), before) << "read again";
      // Memos of other lengths (and NULL) in the table: the result keeps its own.
      for (int id = 1; id <= kRows; id += 37) {
        const std::string note = note_of(id, ++round[size_t(id)]);
        Run("UPDATE mm SET note = " + (note.empty() ? std::string("NULL") : "'" + note + "'") +
            " WHERE id = " + std::to_string(id));
      }
      EXPECT_EQ(sorted_rows(result), before) << "after the table changed";
      TDataCursor* again = s->Execute({}, nullptr, 0, false, nullptr);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(sorted_rows(*again), want()) << "executed again";
    } catch (const EKVDBEngineError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A table that an index filter narrows to a few records is walked along
// that index; the rows are the same, whatever the filter's share, also for
// TOP and DISTINCT and on executions that narrow it less.
// A condition on an index's first field is answered by seeking through key
// ranges; the same condition on an expression of the field is tested on
// every row of the whole walk. Both give the same rows in the same order.
TEST_F(SelectResultTest, SeekRangesGiveTheRowsAndOrderOfTheWholeWalk) {
  std::vector<Row> rows;
  for (int id = 1; id <= 300; ++id) {
    Value k = id % 50 == 0 ? Value{} : Value{int32_t((id * 7) % 300)};
    rows.push_back({id, k, id % 4, std::string(id % 3 ? "m" : "b") + std::to_string(id % 10), double(id % 9) / 2});
  }
  CreateTable("w",
              {{.name = "id"},
               {.name = "k"},
               {.name = "g"},
               {.name = "s", .type = dtString, .size = 10},
               {.name = "f", .type = dtFloat}},
              rows, {{.name = "ByK", .fields = {2}}, {.name = "ByS", .fields = {4}}, {.name = "ByF", .fields = {5}}});
  struct Case {
    const char* seek;
    const char* scan;
  };
  const Case cases[] = {
      {"SELECT id, k FROM w WHERE k = 21", "SELECT id, k FROM w WHERE k + 0 = 21"},
      {"SELECT id FROM w WHERE k > 290", "SELECT id FROM w WHERE k + 0 > 290"},
      {"SELECT id FROM w WHERE k < 4", "SELECT id FROM w WHERE k + 0 < 4"},
      {"SELECT id FROM w WHERE k >= 297", "SELECT id FROM w WHERE k + 0 >= 297"},
      {"SELECT id FROM w WHERE k <= 2", "SELECT id FROM w WHERE k + 0 <= 2"},
      {"SELECT id FROM w WHERE k <> 21", "SELECT id FROM w WHERE k + 0 <> 21"},
      {"SELECT id FROM w WHERE k BETWEEN 100 AND 111", "SELECT id FROM w WHERE k + 0 BETWEEN 100 AND 111"},
      {"SELECT id FROM w WHERE k BETWEEN 111 AND 100", "SELECT id FROM w WHERE k + 0 BETWEEN 111 AND 100"},
      {"SELECT id FROM w WHERE k IN (5, 3, 5, 1000, 7, 4)", "SELECT id FROM w WHERE k + 0 IN (5, 3, 5, 1000, 7, 4)"},
      {"SELECT id FROM w WHERE k IN (1, NULL)", "SELECT id FROM w WHERE k + 0 IN (1, NULL)"},
      {"SELECT id FROM w WHERE k = 2.5", "SELECT id FROM w WHERE k + 0 = 2.5"},
      {"SELECT id FROM w WHERE k = 7.0", "SELECT id FROM w WHERE k + 0 = 7.0"},
      {"SELECT id FROM w WHERE k IS NULL", "SELECT id FROM w WHERE k + 0 IS NULL"},
      {"SELECT id, k FROM w WHERE k IN (SELECT g FROM w)", "SELECT id, k FROM w WHERE k + 0 IN (SELECT g FROM w)"},
      {"SELECT id FROM w WHERE id IN (SELECT k FROM w WHERE g = 1)",
       "SELECT id FROM w WHERE id + 0 IN (SELECT k FROM w WHERE g = 1)"},
      {"SELECT id FROM w WHERE k IN (SELECT k FROM w WHERE id < 3 OR id = 50)",
       "SELECT id FROM w WHERE k + 0 IN (SELECT k FROM w WHERE id < 3 OR id = 50)"},
      {"SELECT id, k FROM w WHERE k IN (SELECT id FROM w WHERE id > 200)",
       "SELECT id, k FROM w WHERE k + 0 IN (SELECT id FROM w WHERE id > 200)"},
      {"SELECT id, k FROM w WHERE k IN (SELECT g FROM w WHERE id < 100)",
       "SELECT id, k FROM w WHERE k + 0 IN (SELECT g FROM w WHERE id < 100)"},
      // Values of another type than the key's, a key that is no whole
      // number, and the IN beside another condition: each row is still
      // tested, where the seek alone answers whole-number keys of the
      // values' own type.
      {"SELECT id FROM w WHERE k IN (SELECT f FROM w WHERE id < 30)",
       "SELECT id FROM w WHERE k + 0 IN (SELECT f FROM w WHERE id < 30)"},
      {"SELECT id FROM w WHERE f IN (SELECT g FROM w)", "SELECT id FROM w WHERE f + 0 IN (SELECT g FROM w)"},
      {"SELECT id FROM w WHERE k IN (SELECT g FROM w) AND id > 100",
       "SELECT id FROM w WHERE k + 0 IN (SELECT g FROM w) AND id > 100"},
      {"SELECT id FROM w WHERE k IN (SELECT id FROM w WHERE id > 250) AND k IN (SELECT g FROM w)",
       "SELECT id FROM w WHERE k + 0 IN (SELECT id FROM w WHERE id > 250) AND k + 0 IN (SELECT g FROM w)"},
      // Results that do not show the table's key keep the order of the walk.
      {"SELECT g, k FROM w WHERE k BETWEEN 10 AND 60", "SELECT g, k FROM w WHERE k + 0 BETWEEN 10 AND 60"},
      {"SELECT DISTINCT g FROM w WHERE k BETWEEN 10 AND 60", "SELECT DISTINCT g FROM w WHERE k + 0 BETWEEN 10 AND 60"},
      {"SELECT id FROM w WHERE k < 100 TOP 5", "SELECT id FROM w WHERE k + 0 < 100 TOP 5"},
      {"SELECT g, COUNT(*), SUM(f) FROM w WHERE k > 150 GROUP BY g",
       "SELECT g, COUNT(*), SUM(f) FROM w WHERE k + 0 > 150 GROUP BY g"},
      {"SELECT id FROM w WHERE s = 'm1'", "SELECT id FROM w WHERE s || '' = 'm1'"},
      {"SELECT id FROM w WHERE s > 'm5'", "SELECT id FROM w WHERE s || '' > 'm5'"},
      {"SELECT id FROM w WHERE s BETWEEN 'b' AND 'm'", "SELECT id FROM w WHERE s || '' BETWEEN 'b' AND 'm'"},
      {"SELECT id FROM w WHERE f = 2", "SELECT id FROM w WHERE f + 0 = 2"},
      {"SELECT id FROM w WHERE f > 3.4", "SELECT id FROM w WHERE f + 0 > 3.4"},
      {"SELECT id FROM w WHERE k > 100 AND g = 2", "SELECT id FROM w WHERE k + 0 > 100 AND g = 2"},
      {"SELECT id FROM w WHERE k > 100 AND k < 120", "SELECT id FROM w WHERE k + 0 > 100 AND k + 0 < 120"},
  };
  for (const Case& c : cases) {
    const Lines expected = Rows(c.scan, false);
    EXPECT_EQ(Rows(c.seek, false), expected) << c.seek;
    EXPECT_EQ(size_t(Run(c.seek)->RowsAffected()), expected.size()) << c.seek;
  }
  // One prepared statement, run again and again: each run seeks anew, and a
  // run whose condition no range answers walks the whole table.
  auto seek = NewStatement();
  seek->Prepare("SELECT id FROM w WHERE k = ?");
  for (int k : {21, 5, 1000, 21}) {
    seek->Execute(IntParams({k}), false, nullptr);
    EXPECT_EQ(ResultRows(*seek->GetResultCursor()), Rows("SELECT id FROM w WHERE k + 0 = " + std::to_string(k), false));
  }
  EXPECT_EQ(Rows("SELECT id FROM w WHERE g = 3", false), Rows("SELECT id FROM w WHERE g + 0 = 3", false));
}

// IN on the whole key of a unique index reads each value's record as the
// walk of the index found it: the rows are those of the whole walk, for
// values repeated, NULL, absent or out of order, on ascending, descending,
// text and compound keys, and a change made through the same walk sees them
// too.
TEST_F(SelectResultTest, InOnAUniqueKeyGivesTheRowsOfTheWholeWalk) {
  std::vector<Row> rows;
  for (int id = 1; id <= 200; ++id) rows.push_back({id * 3, "k" + std::to_string(id * 7 % 200), id % 4, id * 10});
  const std::vector<FieldShape> fields = {
      {.name = "id"}, {.name = "s", .type = dtString, .size = 8}, {.name = "g"}, {.name = "v"}};
  const IndexShape up{.name = "", .fields = {1}, .unique = true};
  const IndexShape down{.name = "", .fields = {1}, .unique = true, .descending = true};
  const IndexShape text{.name = "", .fields = {2}, .unique = true};
  const IndexShape pair{.name = "", .fields = {3, 1}, .unique = true};
  CreateTable("ua", fields, rows, {}, &up);
  CreateTable("ud", fields, rows, {}, &down);
  CreateTable("ut", fields, rows, {}, &text);
  CreateTable("uc", fields, rows, {}, &pair);
  // The values: repeated, NULL, absent from the tables and out of order.
  std::vector<Row> values;
  const int xs[] = {9, 600, 3, 9, 31, 597, 12, 1000, 45, 3, 300, 0, 150, 151, -3, 450, 18, 18, 21, 597};
  int n = 0;
  for (int x : xs) {
    ++n;
    values.push_back(
        {n, n % 7 == 0 ? Value{} : Value{int32_t(x)}, "k" + std::to_string(x % 230), n % 2 == 0 ? double(x) : x + 0.5});
  }
  CreateTable(
      "vals",
      {{.name = "id"}, {.name = "x"}, {.name = "t", .type = dtString, .size = 8}, {.name = "f", .type = dtFloat}},
      values);
  struct Case {
    const char* seek;
    const char* scan;
  };
  const Case cases[] = {
      {"SELECT id, v FROM ua WHERE id IN (SELECT x FROM vals)",
       "SELECT id, v FROM ua WHERE id + 0 IN (SELECT x FROM vals)"},
      {"SELECT id, v FROM ud WHERE id IN (SELECT x FROM vals)",
       "SELECT id, v FROM ud WHERE id + 0 IN (SELECT x FROM vals)"},
      {"SELECT id, s FROM ut WHERE s IN (SELECT t FROM vals)",
       "SELECT id, s FROM ut WHERE s || '' IN (SELECT t FROM vals)"},
      {"SELECT id, g FROM uc WHERE g IN (SELECT x FROM vals)",
       "SELECT id, g FROM uc WHERE g + 0 IN (SELECT x FROM vals)"},
      {"SELECT id FROM ua WHERE id IN (SELECT x FROM vals WHERE x > 100) AND g = 2",
       "SELECT id FROM ua WHERE id + 0 IN (SELECT x FROM vals WHERE x > 100) AND g = 2"},
      {"SELECT id FROM ua WHERE id IN (SELECT x FROM vals WHERE x < 0)",
       "SELECT id FROM ua WHERE id + 0 IN (SELECT x FROM vals WHERE x < 0)"},
      {"SELECT id FROM ud WHERE id IN (SELECT x + 3 FROM vals) TOP 3",
       "SELECT id FROM ud WHERE id + 0 IN (SELECT x + 3 FROM vals) TOP 3"},
      // No NULL among the values: repeated, absent and out of order, in
      // order, in the other direction, a leading field of a compound key and
      // values of another type than the key's.
      {"SELECT id, v FROM ua WHERE id IN (SELECT x FROM vals WHERE x IS NOT NULL)",
       "SELECT id, v FROM ua WHERE id + 0 IN (SELECT x FROM vals WHERE x IS NOT NULL)"},
      {"SELECT id, v FROM ud WHERE id IN (SELECT x FROM vals WHERE x IS NOT NULL)",
       "SELECT id, v FROM ud WHERE id + 0 IN (SELECT x FROM vals WHERE x IS NOT NULL)"},
      {"SELECT id, v FROM ua WHERE id IN (SELECT x FROM vals WHERE x > 0 ORDER BY x)",
       "SELECT id, v FROM ua WHERE id + 0 IN (SELECT x FROM vals WHERE x > 0 ORDER BY x)"},
      {"SELECT id, v FROM ud WHERE id IN (SELECT x FROM vals WHERE x > 0 ORDER BY x)",
       "SELECT id, v FROM ud WHERE id + 0 IN (SELECT x FROM vals WHERE x > 0 ORDER BY x)"},
      {"SELECT id, g FROM uc WHERE g IN (SELECT x FROM vals WHERE x IS NOT NULL)",
       "SELECT id, g FROM uc WHERE g + 0 IN (SELECT x FROM vals WHERE x IS NOT NULL)"},
      {"SELECT id FROM ua WHERE id IN (SELECT x * 1.0 FROM vals WHERE x IS NOT NULL)",
       "SELECT id FROM ua WHERE id + 0 IN (SELECT x * 1.0 FROM vals WHERE x IS NOT NULL)"},
      {"SELECT id FROM ud WHERE id IN (SELECT x / 2.0 FROM vals WHERE x IS NOT NULL)",
       "SELECT id FROM ud WHERE id + 0 IN (SELECT x / 2.0 FROM vals WHERE x IS NOT NULL)"},
      // Values of a column of the key's own type, taken as the sub-query's
      // walk finds them: none, distinct, in the other order, from the outer
      // table itself, a leading field's values repeated; a float column's
      // values, whole or not; NOT IN, which no seek answers.
      {"SELECT id FROM ua WHERE id IN (SELECT x FROM vals WHERE x > 5000)",
       "SELECT id FROM ua WHERE id + 0 IN (SELECT x FROM vals WHERE x > 5000)"},
      {"SELECT id, v FROM ua WHERE id IN (SELECT DISTINCT x FROM vals WHERE x IS NOT NULL)",
       "SELECT id, v FROM ua WHERE id + 0 IN (SELECT DISTINCT x FROM vals WHERE x IS NOT NULL)"},
      {"SELECT id, v FROM ud WHERE id IN (SELECT x FROM vals WHERE x IS NOT NULL ORDER BY x DESC)",
       "SELECT id, v FROM ud WHERE id + 0 IN (SELECT x FROM vals WHERE x IS NOT NULL ORDER BY x DESC)"},
      {"SELECT id FROM ua WHERE id IN (SELECT id FROM ua WHERE g = 1)",
       "SELECT id FROM ua WHERE id + 0 IN (SELECT id FROM ua WHERE g = 1)"},
      {"SELECT id, g FROM uc WHERE g IN (SELECT g FROM ua WHERE id < 20)",
       "SELECT id, g FROM uc WHERE g + 0 IN (SELECT g FROM ua WHERE id < 20)"},
      {"SELECT id, v FROM ua WHERE id IN (SELECT f FROM vals)",
       "SELECT id, v FROM ua WHERE id + 0 IN (SELECT f FROM vals)"},
      {"SELECT id, v FROM ud WHERE id NOT IN (SELECT x FROM vals WHERE x IS NOT NULL)",
       "SELECT id, v FROM ud WHERE id + 0 NOT IN (SELECT x FROM vals WHERE x IS NOT NULL)"},
      {"SELECT id, v FROM ua WHERE id NOT IN (SELECT x FROM vals)",
       "SELECT id, v FROM ua WHERE id + 0 NOT IN (SELECT x FROM vals)"},
  };
  for (const Case& c : cases) {
    const Lines expected = Rows(c.scan, false);
    EXPECT_EQ(Rows(c.seek, false), expected) << c.seek;
  }
  // Ten of the values are keys of ua: 3, 9, 18, 21, 45, 150, 300, 450, 597, 600.
  const Lines before = Rows("SELECT id, v FROM ua WHERE id + 0 IN (SELECT x FROM vals)");
  ASSERT_EQ(before.size(), 10u);
  EXPECT_EQ(size_t(Run("UPDATE ua SET v = v + 1 WHERE id IN (SELECT x FROM vals)")->RowsAffected()), before.size());
  EXPECT_EQ(Rows("SELECT id, v - 1 FROM ua WHERE id + 0 IN (SELECT x FROM vals)"), before);
  EXPECT_EQ(size_t(Run("DELETE FROM ud WHERE id IN (SELECT x FROM vals)")->RowsAffected()), before.size());
  EXPECT_TRUE(Rows("SELECT id FROM ud WHERE id + 0 IN (SELECT x FROM vals)").empty());
  EXPECT_EQ(Rows("SELECT id FROM ud").size(), 200 - before.size());
  // One prepared statement run again: each run takes the sub-query's values
  // as they stand, none, some, a NULL among them, and a value added since.
  auto in = NewStatement();
  in->Prepare("SELECT id, v FROM ua WHERE id IN (SELECT x FROM vals WHERE id < ?)");
  auto check = [&](int below) {
    in->Execute(IntParams({below}), false, nullptr);
    EXPECT_EQ(ResultRows(*in->GetResultCursor()),
              Rows("SELECT id, v FROM ua WHERE id + 0 IN (SELECT x FROM vals WHERE id < " + std::to_string(below) + ")",
                   false))
        << below;
  };
  for (int below : {5, 0, 21, 12}) check(below);
  Run("INSERT INTO vals (id, x) VALUES (0, 6)");
  check(5);
  EXPECT_EQ(ResultRows(*in->GetResultCursor()).size(), 4u);
}

// A result's rows come in the order of its ordering index, whichever way
// its keys are sorted: keys compared as their bytes (negative numbers, NULLs,
// text, text without case) and keys that are not (a descending field). The
// expected orders are worked out here from the values.
TEST_F(SelectResultTest, ResultRowsComeInTheOrderOfTheirKeys) {
  struct Source {
    int32_t id;
    std::optional<int32_t> x;
    std::string s;
  };
  const std::vector<Source> source = {{-7, 5, "beta"},          {3, {}, "Alpha"},
                                      {-300000, -2, "alpha"},   {12, 5, "Gamma"},
                                      {0, -70000, "delta"},     {100000, {}, "Beta"},
                                      {-1, 0, "gamma"},         {42, -2, "Delta"},
                                      {9, 2147483647, "ALPHA"}, {-2147483647, -2147483647, "epsilon"},
                                      {77, -1, "beta"}};
  std::vector<Row> rows;
  for (const Source& r : source) rows.push_back({r.id, r.x ? Value{*r.x} : Value{}, r.s});
  const IndexShape key{.name = "", .fields = {1}, .unique = true};
  CreateTable("n", {{.name = "id"}, {.name = "x"}, {.name = "s", .type = dtString, .size = 12}}, rows,
              {{.name = "ByX", .fields = {2}}}, &key);
  auto x_text = [](const Source& r) { return r.x ? std::to_string(*r.x) : std::string("NULL"); };
  auto lower = [](std::string t) {
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  // NULL sorts first going up, last going down.
  auto x_less = [](const Source& a, const Source& b) {
    if (a.x.has_value() != b.x.has_value()) return !a.x.has_value();
    return a.x && *a.x < *b.x;
  };
  struct Case {
    const char* sql;
    std::function<bool(const Source&)> keep;
    std::function<bool(const Source&, const Source&)> less;
    std::function<std::string(const Source&)> line;
  };
  const Case cases[] = {
      // Through the index on x; the rows come in the table's key order.
      {"SELECT id, x FROM n WHERE x BETWEEN -100000 AND 100000",
       [](const Source& r) { return r.x && *r.x >= -100000 && *r.x <= 100000; },
       [](const Source& a, const Source& b) { return a.id < b.id; },
       [&](const Source& r) { return std::to_string(r.id) + "|" + x_text(r); }},
      {"SELECT id FROM n", [](const Source&) { return true; },
       [](const Source& a, const Source& b) { return a.id < b.id; },
       [](const Source& r) { return std::to_string(r.id); }},
      {"SELECT x, id FROM n ORDER BY x, id", [](const Source&) { return true; },
       [&](const Source& a, const Source& b) { return x_less(a, b) || (!x_less(b, a) && a.id < b.id); },
       [&](const Source& r) { return x_text(r) + "|" + std::to_string(r.id); }},
      {"SELECT x, id FROM n ORDER BY x DESC, id", [](const Source&) { return true; },
       [&](const Source& a, const Source& b) { return x_less(b, a) || (!x_less(a, b) && a.id < b.id); },
       [&](const Source& r) { return x_text(r) + "|" + std::to_string(r.id); }},
      {"SELECT x FROM n ORDER BY x DESC", [](const Source&) { return true; },
       [&](const Source& a, const Source& b) { return x_less(b, a); }, x_text},
      {"SELECT s, id FROM n ORDER BY s, id", [](const Source&) { return true; },
       [](const Source& a, const Source& b) { return a.s < b.s || (a.s == b.s && a.id < b.id); },
       [](const Source& r) { return r.s + "|" + std::to_string(r.id); }},
      {"SELECT s, id FROM n ORDER BY s, id NOCASE", [](const Source&) { return true; },
       [&](const Source& a, const Source& b) {
         const std::string la = lower(a.s), lb = lower(b.s);
         return la < lb || (la == lb && a.id < b.id);
       },
       [](const Source& r) { return r.s + "|" + std::to_string(r.id); }},
  };
  for (const Case& c : cases) {
    std::vector<Source> kept;
    for (const Source& r : source)
      if (c.keep(r)) kept.push_back(r);
    std::stable_sort(kept.begin(), kept.end(), c.less);
    Lines expected;
    for (const Source& r : kept) expected.push_back(c.line(r));
    ExpectRows(c.sql, expected, true);
  }
}

// Seek ranges on a whole-number index whose bounds are constants of the
// column's own type hold exactly the rows that pass, and no row is tested
// again; any other bound still has each row tested. The rows are those of
// the whole walk for each whole-number type, NULLs and duplicate keys, and
// for a prepared statement whose parameters change type between runs.
TEST_F(SelectResultTest, WholeNumberSeekRangesGiveTheRowsOfTheWholeWalk) {
  std::vector<Row> rows;
  for (int id = 1; id <= 240; ++id) {
    const int32_t k = int32_t((id * 37) % 120) - 40;  // each key twice
    rows.push_back({id, id % 11 == 0 ? Value{} : Value{k}, id % 13 == 0 ? Value{} : Value{(id * 7) % 90},
                    id % 17 == 0 ? Value{} : Value{k}, Value{}});
  }
  CreateTable("x",
              {{.name = "id"},
               {.name = "s", .type = dtSmallInt},
               {.name = "w", .type = dtWord},
               {.name = "k"},
               {.name = "l", .type = dtLargeInt}},
              rows,
              {{.name = "ByS", .fields = {2}},
               {.name = "ByW", .fields = {3}},
               {.name = "ByK", .fields = {4}},
               {.name = "ByL", .fields = {5}}});
  Run("UPDATE x SET l = k * 3 - 7");
  const char* const columns[] = {"s", "w", "k", "l"};
  const char* const conditions[] = {"= 14",
                                    "= -40",
                                    "<= 3",
                                    ">= 60",
                                    "< 5",
                                    "> -30",
                                    "<> 2",
                                    "BETWEEN -12 AND 30",
                                    "BETWEEN 30 AND -12",
                                    "BETWEEN 2.5 AND 20",
                                    "IN (7, -19, 7, 500)",
                                    "= 14.0",
                                    "= 2.5",
                                    "NOT BETWEEN 0 AND 50"};
  for (const char* column : columns) {
    for (const char* condition : conditions) {
      const std::string seek = std::string("SELECT id, ") + column + " FROM x WHERE " + column + " " + condition;
      const std::string scan = std::string("SELECT id, ") + column + " FROM x WHERE (" + column + " + 0) " + condition;
      SCOPED_TRACE(seek);
      EXPECT_EQ(Rows(seek, false), Rows(scan, false));
    }
  }
  // Whole-number parameters, then fractional ones on the same statement.
  auto range = NewStatement();
  range->Prepare("SELECT id, k FROM x WHERE k BETWEEN ? AND ?");
  struct Bounds {
    uint8_t type;
    double low, high;
  };
  for (const Bounds& b : {Bounds{dtInteger, -10, 25}, Bounds{dtFloat, -9.5, 24.5}, Bounds{dtInteger, 3, 3},
                          Bounds{dtFloat, 3.5, 3.75}, Bounds{dtInteger, -40, -40}}) {
    ParamValues values;
    values.descriptors.resize(2);
    values.record.assign(18, 0);
    for (int i = 0; i < 2; ++i) {
      FieldDescriptor& d = values.descriptors[size_t(i)];
      d.data_type = b.type;
      d.physical_size = b.type == dtFloat ? 8 : 4;
      d.offset = uint16_t(i * 9);
      values.record[size_t(i) * 9] = 1;
      const double v = i == 0 ? b.low : b.high;
      if (b.type == dtFloat)
        PutF64(&values.record[size_t(i) * 9 + 1], v);
      else
        PutI32(&values.record[size_t(i) * 9 + 1], int32_t(v));
    }
    range->Execute(values, false, nullptr);
    std::ostringstream scan;
    scan << "SELECT id, k FROM x WHERE (k + 0) BETWEEN " << b.low << " AND " << b.high;
    EXPECT_EQ(ResultRows(*range->GetResultCursor()), Rows(scan.str(), false)) << scan.str();
  }
}

// A joined table's own conditions comparing a whole-number column with a
// whole-number constant are tested on each row it delivers, straight from
// the record; the rows are those the evaluator gives for the same condition
// over an expression of the column, for every comparison, either operand
// order, each whole-number type and NULL columns.
TEST_F(SelectResultTest, WholeNumberTestsOnAJoinedTableGiveTheEvaluatorsRows) {
  std::vector<Row> outer_rows, inner_rows;
  for (int id = 1; id <= 40; ++id) outer_rows.push_back({id, id % 23 + 1});
  for (int id = 1; id <= 21; ++id) {
    inner_rows.push_back({id, id % 7 == 0 ? Value{} : Value{id - 10}, id % 5 == 0 ? Value{} : Value{id * 3},
                          id % 6 == 0 ? Value{} : Value{100 - id * 9}, Value{}});
  }
  const IndexShape key{.fields = {1}, .unique = true};
  CreateTable("o", {{.name = "id"}, {.name = "r"}}, outer_rows);
  CreateTable("i",
              {{.name = "id"},
               {.name = "s", .type = dtSmallInt},
               {.name = "w", .type = dtWord},
               {.name = "k"},
               {.name = "l", .type = dtLargeInt}},
              inner_rows, {}, &key);
  Run("UPDATE i SET l = k - 7");
  const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
  struct Column {
    const char* name;
    const char* constant;
  };
  const Column columns[] = {{"i.s", "-3"}, {"i.w", "12"}, {"i.k", "19"}, {"i.l", "-44"}, {"i.k", "2.5"}};
  const std::string head = "SELECT o.id, i.id FROM o, i WHERE o.r = i.id AND ";
  for (const Column& c : columns) {
    for (const char* op : ops) {
      for (bool constant_first : {false, true}) {
        const std::string column = c.name, expression = std::string("(") + c.name + " + 0)";
        auto condition = [&](const std::string& left) {
          return constant_first ? std::string(c.constant) + " " + op + " " + left : left + " " + op + " " + c.constant;
        };
        SCOPED_TRACE(condition(column));
        EXPECT_EQ(Rows(head + condition(column)), Rows(head + condition(expression)));
      }
    }
  }
}

// Seek ranges over thousands of rows whose records lie all over the file
// are read ahead a batch at a time: rows and order stay those of the whole
// walk across batch boundaries, over many small ranges and duplicate keys,
// and a change between two runs of one statement is seen by the second.
TEST_F(SelectResultTest, SeekRangesReadAheadGiveTheRowsOfTheWholeWalk) {
  constexpr int kRows = 5000;
  std::vector<Row> rows;
  for (int id = 1; id <= kRows; ++id) {
    // A permutation of the ids (each record far from its key's neighbours),
    // every 7th key twice, a NULL now and then.
    const int32_t k = int32_t((int64_t(id) * 7919) % kRows);
    rows.push_back({id, id % 97 == 0 ? Value{} : Value{id % 7 == 0 ? k - 1 : k}, id % 13});
  }
  CreateTable("r", {{.name = "id"}, {.name = "k"}, {.name = "g"}}, rows, {{.name = "ByK", .fields = {2}}});
  struct Case {
    const char* seek;
    const char* scan;
    size_t least;  // rows the answer holds at least
  };
  const Case cases[] = {
      {"SELECT id, k FROM r WHERE k BETWEEN 100 AND 4100", "SELECT id, k FROM r WHERE k + 0 BETWEEN 100 AND 4100", 300},
      {"SELECT id, k FROM r WHERE k >= 17", "SELECT id, k FROM r WHERE k + 0 >= 17", 300},
      {"SELECT id, k FROM r WHERE k IN (SELECT id FROM r WHERE g < 6)",
       "SELECT id, k FROM r WHERE k + 0 IN (SELECT id FROM r WHERE g < 6)", 300},
      {"SELECT id, k FROM r WHERE k IN (SELECT id FROM r WHERE g = 2)",
       "SELECT id, k FROM r WHERE k + 0 IN (SELECT id FROM r WHERE g = 2)", 300},
      {"SELECT id FROM r WHERE k < 3000 TOP 700", "SELECT id FROM r WHERE k + 0 < 3000 TOP 700", 300},
      // A condition beside the range refuses most of the records read, as
      // DISTINCT drops rows, and the result keyed only by record ID keeps
      // the walk's order; a range past every key gives nothing.
      {"SELECT id, k FROM r WHERE k BETWEEN 100 AND 4100 AND g = 3",
       "SELECT id, k FROM r WHERE k + 0 BETWEEN 100 AND 4100 AND g = 3", 250},
      {"SELECT DISTINCT g FROM r WHERE k BETWEEN 100 AND 4100",
       "SELECT DISTINCT g FROM r WHERE k + 0 BETWEEN 100 AND 4100", 13},
      {"SELECT g, k FROM r WHERE k BETWEEN 2000 AND 4999", "SELECT g, k FROM r WHERE k + 0 BETWEEN 2000 AND 4999", 300},
      {"SELECT id, k FROM r WHERE k BETWEEN 6000 AND 7000", "SELECT id, k FROM r WHERE k + 0 BETWEEN 6000 AND 7000", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seek);
    const Lines expected = Rows(c.scan, false);
    ASSERT_GE(expected.size(), c.least);
    EXPECT_EQ(Rows(c.seek, false), expected);
    EXPECT_EQ(size_t(Run(c.seek)->RowsAffected()), expected.size());
  }
  auto range = NewStatement();
  range->Prepare("SELECT id, g FROM r WHERE k BETWEEN 1000 AND 2999");
  range->Execute({}, nullptr, 0, false, nullptr);
  const Lines first = ResultRows(*range->GetResultCursor());
  Run("UPDATE r SET g = g + 100 WHERE id BETWEEN 1 AND 2500");
  range->Execute({}, nullptr, 0, false, nullptr);
  const Lines second = ResultRows(*range->GetResultCursor());
  EXPECT_EQ(second, Rows("SELECT id, g FROM r WHERE k + 0 BETWEEN 1000 AND 2999", false));
  EXPECT_NE(second, first);
}

// A range walk takes the records it gathered ahead as the cache's own: on
// records wide enough that a long range is gathered in several batches, the
// rows of empty, one-key, short and whole-table ranges are those of the scan,
// in its order; a prepared range run inside a transaction sees the records
// the transaction changed (cached, not gathered) and deleted, and after the
// rollback the records as they were.
TEST_F(SelectResultTest, RangesReadFromGatheredRecordsGiveTheRowsOfTheScan) {
  constexpr int kRows = 4000;
  const std::string pad(240, 'p');
  std::vector<Row> rows;
  for (int id = 1; id <= kRows; ++id) {
    const int32_t k = int32_t((int64_t(id) * 7919) % kRows);
    rows.push_back({id, k, id % 13, pad + std::to_string(id), pad, pad, pad});
  }
  std::vector<FieldShape> fields = {{.name = "id"}, {.name = "k"}, {.name = "g"}};
  for (const char* name : {"p1", "p2", "p3", "p4"}) fields.push_back({.name = name, .type = dtString, .size = 250});
  CreateTable("wr", fields, rows, {{.name = "ByK", .fields = {2}}});
  struct Case {
    const char* seek;
    const char* scan;
    size_t count;  // rows as loaded
  };
  const Case cases[] = {
      {"k BETWEEN 5000 AND 6000", "(k + 0) BETWEEN 5000 AND 6000", 0},
      {"k BETWEEN 17 AND 17", "(k + 0) BETWEEN 17 AND 17", 1},
      {"k BETWEEN 100 AND 739", "(k + 0) BETWEEN 100 AND 739", 640},
      {"k BETWEEN 0 AND 3999", "(k + 0) BETWEEN 0 AND 3999", 4000},
      {"k >= 1500", "(k + 0) >= 1500", 2500},
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.seek);
      const Lines expected = Rows(std::string("SELECT id, g, p1 FROM wr WHERE ") + c.scan, false);
      EXPECT_EQ(Rows(std::string("SELECT id, g, p1 FROM wr WHERE ") + c.seek, false), expected);
      if (std::string(when) == "as loaded") EXPECT_EQ(expected.size(), c.count);
    }
  };
  check("as loaded");
  auto prepared = NewStatement();
  prepared->Prepare("SELECT id, g, p1 FROM wr WHERE k BETWEEN 1000 AND 2999");
  const std::string scan = "SELECT id, g, p1 FROM wr WHERE (k + 0) BETWEEN 1000 AND 2999";
  ExpectRunAgainGives(*prepared, scan, "first run");
  Run("START TRANSACTION");
  Run("UPDATE wr SET g = g + 100, p1 = 'inside' WHERE id - (id / 5) * 5 = 0");
  Run("DELETE FROM wr WHERE id BETWEEN 2000 AND 2300");
  check("inside a transaction");
  ExpectRunAgainGives(*prepared, scan, "prepared, inside a transaction");
  Run("ROLLBACK");
  check("after the rollback");
  ExpectRunAgainGives(*prepared, scan, "prepared, after the rollback");
}

// The child of the test below: this test program started again, with an
// engine and open files of its own, changes the table the parent's prepared
// statement reads between two of its runs.
constexpr const char* kRangeChildVariable = "KVDB_SELECT_RANGE_CHILD";

TEST(SelectRangeChild, Change) {
  const char* setting = std::getenv(kRangeChildVariable);
  if (!setting) GTEST_SKIP() << "runs only as the child of a range test";
  const std::string text = setting;
  const size_t first = text.find('|'), second = text.find('|', first + 1);
  const std::string table = text.substr(0, first), password = text.substr(first + 1, second - first - 1);
  const std::string folder = text.substr(second + 1);
  TDataSession session(GetEngine());
  if (!password.empty()) session.AddPassword(password);
  TDataDirectory* directory = session.OpenDirectory("Child", folder);
  TQueryStatement s(directory);
  s.Prepare("UPDATE " + table + " SET g = g + 1000 WHERE id <= 1500");
  s.Execute({}, nullptr, 0, false, nullptr);
  EXPECT_EQ(s.RowsAffected(), 1500);
}

// A prepared range over records all over the file, run, then run again after
// another process changed half of them: the second run gives the changed
// rows, on a plain table and on an encrypted one (whose records are read one
// at a time, never gathered).
TEST_F(SelectResultTest, APreparedRangeSeesChangesOfAnotherProcess) {
  if (SqlTestsRemote()) GTEST_SKIP() << "the child changes the files the test process holds";
  constexpr int kRows = 3000;
  for (const bool encrypted : {false, true}) {
    const std::string table = encrypted ? "re" : "rp";
    SCOPED_TRACE(table);
    TableStructure structure =
        MakeStructure({{.name = "id"}, {.name = "k"}, {.name = "g"}}, nullptr, {{.name = "ByK", .fields = {2}}});
    if (encrypted) {
      structure.encrypted = true;
      structure.password = "pw";
      session_->AddPassword("pw");
    }
    CreateFilledTable(folder_, table, structure, kRows, [](TDataCursor& c, uint8_t* r, int row) {
      const int32_t id = row + 1;
      SetInt(c, r, 1, id);
      SetInt(c, r, 2, int32_t((int64_t(id) * 7919) % kRows));
      SetInt(c, r, 3, id % 10);
    });
    const std::string scan = "SELECT id, g FROM " + table + " WHERE (k + 0) BETWEEN 200 AND 2199";
    auto range = NewStatement();
    range->Prepare("SELECT id, g FROM " + table + " WHERE k BETWEEN 200 AND 2199");
    range->Execute({}, nullptr, 0, false, nullptr);
    const Lines before = ResultRows(*range->GetResultCursor());
    ASSERT_EQ(before.size(), 2000u);
    EXPECT_EQ(before, Rows(scan, false));
    ASSERT_EQ(RunChildTest("SelectRangeChild.Change", kRangeChildVariable,
                           table + "|" + (encrypted ? "pw" : "") + "|" + dir_.path()),
              0);
    range->Execute({}, nullptr, 0, false, nullptr);
    const Lines after = ResultRows(*range->GetResultCursor());
    EXPECT_EQ(after, Rows(scan, false));
    EXPECT_NE(after, before);
  }
}

TEST_F(SelectResultTest, NarrowedTablesGiveTheSameRows) {
  std::vector<Row> rows;
  for (int id = 1; id <= 400; ++id) rows.push_back({id, (id * 7) % 400, id % 3});
  CreateTable("w", {{.name = "id"}, {.name = "k"}, {.name = "g"}}, rows, {{.name = "ByK", .fields = {2}}});
  auto ids = [](int from, int to) {
    Lines out;
    for (int id = 1; id <= 400; ++id) {
      const int k = (id * 7) % 400;
      if (k >= from && k <= to) out.push_back(std::to_string(id));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(Rows("SELECT id FROM w WHERE k BETWEEN 100 AND 111"), ids(100, 111));
  EXPECT_EQ(Rows("SELECT id FROM w WHERE k >= 10"), ids(10, 399));
  std::set<std::string> groups;
  for (const std::string& id : ids(100, 111)) groups.insert(std::to_string(std::stoi(id) % 3));
  EXPECT_EQ(Rows("SELECT DISTINCT g FROM w WHERE k BETWEEN 100 AND 111"), Lines(groups.begin(), groups.end()));
  Lines first = ids(0, 20);
  std::sort(first.begin(), first.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  first.resize(3);
  EXPECT_EQ(Rows("SELECT id FROM w WHERE k <= 20 ORDER BY id TOP 3", false), first);
  // One prepared statement, narrow and wide in turn.
  auto s = NewStatement();
  s->Prepare("SELECT id FROM w WHERE k BETWEEN ? AND ?");
  for (const auto& [from, to] : {std::pair{5, 9}, std::pair{0, 399}, std::pair{390, 399}}) {
    s->Execute(IntParams({from, to}), false, nullptr);
    Lines got = ResultRows(*s->GetResultCursor());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, ids(from, to)) << from << ".." << to;
  }
}

TEST_F(SelectResultTest, ALiveResultIsTheTablesCursorAndEditsTheTable) {
  CreateSample();
  auto s = Run("SELECT id, a FROM t WHERE a = 2", true);
  ASSERT_TRUE(s->ResultLive());
  TDataCursor& c = *s->GetResultCursor();
  // Only the server knows the query of a remote statement.
  if (!SqlTestsRemote()) EXPECT_EQ(&c, s->Query()->FirstSourceTable()->Cursor.get());
  EXPECT_EQ(ResultRows(c), (Lines{"2|2", "3|2"}));
  EXPECT_EQ(s->RowsAffected(), 2);
  // Through the result: the base table changes.
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(r.data()), kStatusOk);
  SetInt(c, r.data(), 2, 7);
  c.ModifyRecord(r.data());
  s.reset();
  auto check = Run("SELECT id, a FROM t WHERE id = 2");
  EXPECT_EQ(ResultRows(*check->GetResultCursor()), (Lines{"2|7"}));
}

TEST_F(SelectResultTest, AJoinIsCannedReadOnlyAndGoneWhenItsStatementIsFreed) {
  CreateSample();
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(private_.path()))
      if (e.path().filename() != "kvdb.lck") names.push_back(e.path().filename());
    return names;
  };
  auto s = Run("SELECT t.id, u.s FROM t, u WHERE t.a = u.a", true);
  EXPECT_FALSE(s->ResultLive());
  TDataCursor& c = *s->GetResultCursor();
  EXPECT_EQ(ResultRows(c).size(), 5u);
  EXPECT_NE(c.GetDirectory(), folder_);
  // Where the result table lives is the server's own business on a remote run.
  const bool here = !SqlTestsRemote();
  const std::string name = c.GetTableName(), folder = c.GetDirectory()->Path();
  if (here) {
    EXPECT_TRUE(c.GetDirectory()->IsMemory());
    EXPECT_TRUE(ResultTableExists(folder, name));
    EXPECT_EQ(files(), std::vector<std::string>{}) << "a small result stays in memory";
  }
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  c.InitRecord(r.data());
  EXPECT_THROW(c.AppendRecord(r.data()), EKVDBEngineError);
  // A second run starts from an empty result.
  s->Execute({}, nullptr, 0, false, nullptr);
  EXPECT_EQ(ResultRows(*s->GetResultCursor()).size(), 5u);
  s.reset();
  if (here) {
    EXPECT_FALSE(ResultTableExists(folder, name));
    EXPECT_EQ(files(), std::vector<std::string>{});
  }
}

TEST_F(SelectResultTest, AnIntoTableStaysAndPassesVerification) {
  CreateSample();
  CreateTable("b1", {{.name = "k"}, {.name = "m", .type = dtBlob, .sub_type = dstMemo}},
              {{1, "same text"}, {2, "other"}, {3, {}}});
  CreateTable("b2", {{.name = "k"}, {.name = "m", .type = dtBlob, .sub_type = dstMemo}},
              {{7, "same text"}, {8, "different"}, {9, {}}});
  // BLOBs match by their contents, never by their references.
  EXPECT_EQ(Rows("SELECT m FROM b1 INTERSECT ALL SELECT m FROM b2"), (Lines{"NULL", "same text"}));
  EXPECT_EQ(Rows("SELECT m FROM b1 EXCEPT ALL SELECT m FROM b2"), (Lines{"other"}));
  for (const char* sql :
       {"SELECT DISTINCT a, s INTO x1 FROM t", "SELECT m INTO x2 FROM b1 UNION ALL SELECT m FROM b2",
        "SELECT s, AVG(f) INTO x3 FROM t GROUP BY s", "SELECT a INTO x4 FROM t INTERSECT ALL SELECT a FROM u"}) {
    SCOPED_TRACE(sql);
    Run(sql).reset();
    const std::string name = std::string(sql).substr(std::string(sql).find("INTO ") + 5, 2);
    TDataCursor c(ReadFolder());
    c.SetTableName(name);
    c.SetExclusive(true);
    EXPECT_TRUE(c.RepairTable({.verify_only = true}));
  }
}

// Filling a result table is no record change of the program's: canned
// results, sub-query results, set operations and INTO tables run no trigger,
// while an INSERT into a table of the database still runs its triggers.
TEST_F(SelectResultTest, ResultTablesRunNoTriggers) {
  KVDB_LOCAL_ONLY("installs a trigger handler in this process, which a server's cursors do not call");
  CreateSample();
  struct Guard {
    ~Guard() { GetEngine()->SetTriggerHandler({}); }
  } guard;
  std::vector<std::string> calls;
  GetEngine()->SetTriggerHandler([&](const TriggerCall& call) {
    calls.push_back(std::to_string(call.kind) + ":" + std::string(call.table_name));
  });
  for (const char* sql :
       {"SELECT t.id, u.s FROM t, u WHERE t.a = u.a", "SELECT id FROM t WHERE a IN (SELECT a FROM u)",
        "SELECT DISTINCT s FROM t", "SELECT s, COUNT(*) FROM t GROUP BY s", "SELECT a FROM t UNION SELECT a FROM u",
        "SELECT id, f FROM t ORDER BY f TOP 2", "SELECT a, s INTO x5 FROM t"}) {
    SCOPED_TRACE(sql);
    Run(sql).reset();
    EXPECT_EQ(calls, std::vector<std::string>{});
    calls.clear();
  }
  Run("INSERT INTO u (a, s) VALUES (9, 'w')").reset();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].substr(0, 2), "0:");
  EXPECT_EQ(calls[1].substr(0, 2), "1:");
}

// The set of DISTINCT keys against a plain set: seeded keys of every short
// length (empty ones, ones that differ only past a word, prefixes of each
// other) through several growths.
TEST(DistinctKeysTest, TakesEachKeyOnceAsASetDoes) {
  const uint32_t seed = 34;
  std::mt19937 random(seed);
  DistinctKeys keys;
  std::set<std::string> model;
  for (int i = 0; i < 20000; ++i) {
    std::string key(random() % 19, '\0');
    for (char& ch : key) ch = char(random() % 3);  // few values: many repeats
    const bool added = keys.insert(key).second;
    ASSERT_EQ(added, model.insert(key).second) << "seed " << seed << ", key " << i;
  }
  EXPECT_EQ(keys.size(), model.size());
  for (const std::string& key : model) EXPECT_FALSE(keys.insert(key).second);
  keys.clear();
  EXPECT_EQ(keys.size(), 0u);
  EXPECT_TRUE(keys.insert("").second);
  EXPECT_FALSE(keys.insert("").second);
}

// The keys of the groups against a plain map from key to number: sequences
// that rise (with repeats) for a while and then fall back, at the first key,
// in the middle or never, with keys met long before and just before.
TEST(GroupKeysTest, NumbersEachKeyOnceWhateverOrderTheKeysComeIn) {
  struct Case {
    const char* what;
    std::vector<uint32_t> keys;
  };
  std::vector<Case> cases = {
      {"rising with repeats", {1, 1, 2, 3, 3, 3, 7, 9, 9}},
      {"rising, then the first key again", {1, 2, 3, 1, 2, 4, 3}},
      {"falling from the start", {5, 4, 4, 5, 3, 1}},
      {"rising, then one below the last only", {2, 4, 6, 5, 6, 7, 5}},
      {"one key", {8, 8, 8}},
  };
  std::mt19937 random(11);
  Case long_rise{"a long rise, then keys from all of it", {}};
  for (uint32_t k = 0; k < 5000; ++k) long_rise.keys.insert(long_rise.keys.end(), 1 + random() % 2, k * 3);
  for (int i = 0; i < 3000; ++i) long_rise.keys.push_back(uint32_t(random() % 16000));
  cases.push_back(long_rise);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupKeys keys(4);
    std::map<uint32_t, size_t> model;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      uint8_t bytes[4];
      for (int b = 0; b < 4; ++b) bytes[b] = uint8_t(c.keys[i] >> (24 - 8 * b));  // byte order is value order
      const auto [number, added] = keys.insert(std::string_view(reinterpret_cast<const char*>(bytes), 4));
      const auto [at, fresh] = model.emplace(c.keys[i], model.size());
      ASSERT_EQ(added, fresh) << "key " << i;
      ASSERT_EQ(number, at->second) << "key " << i;
    }
    EXPECT_EQ(keys.size(), model.size());
  }
  // Keys of no bytes are all one group.
  GroupKeys empty(0);
  EXPECT_EQ(empty.insert(""), std::make_pair(size_t(0), true));
  EXPECT_EQ(empty.insert(""), std::make_pair(size_t(0), false));
}

// The rows a hashed join keeps come back byte for byte however their zeros
// lie, and never take more than their own size and the two bytes that say
// how they are kept.
TEST(HashedRowsTest, PackedRowsComeBackAsTheyWere) {
  auto bytes = [](std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(uint8_t(v));
    return out;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    bool packs;  // kept smaller than it is
  };
  std::vector<Case> cases = {
      {"no bytes", {}, false},
      {"all zeros", std::vector<uint8_t>(200, 0), true},
      {"no zeros", std::vector<uint8_t>(50, 7), false},
      {"zeros and bytes alternating", bytes({1, 0, 2, 0, 3, 0, 4, 0, 5}), false},
      {"text padded with zeros", bytes({1, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true},
      {"short gaps joined", bytes({0, 0, 0, 0, 0, 0, 9, 0, 0, 9, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}),
       true},
      {"bytes at both ends", bytes({5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6}), true},
  };
  std::vector<uint8_t> wide(70000, 0);  // too long for a run's length
  wide[3] = 1;
  wide[69999] = 2;
  cases.push_back({"longer than a run may be", wide, false});
  std::mt19937 random(5);
  std::vector<uint8_t> sparse(300, 0);
  for (int i = 0; i < 40; ++i) sparse[random() % sparse.size()] = uint8_t(1 + random() % 255);
  cases.push_back({"scattered bytes", sparse, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> packed{0xEE};  // a row packed after another
    AppendPackedRow(c.record.data(), c.record.size(), packed);
    const size_t length = packed.size() - 1;
    EXPECT_LE(length, c.record.size() + 2);
    EXPECT_EQ(length < c.record.size(), c.packs) << length;
    std::vector<uint8_t> back(c.record.size(), 0xCC);
    UnpackRow(packed.data() + 1, back.size(), back.data());
    EXPECT_EQ(back, c.record);
  }
}

// A join's kept rows lie in pool blocks, none across two of them: rows of
// every length up to the longest a block takes, dense ones that do not pack
// among them, come back as they were from where the store said they lie.
TEST(HashedRowsTest, RowsKeptInBlocksComeBackFromWhereTheyLie) {
  std::mt19937 random(11);
  std::vector<std::vector<uint8_t>> rows;
  for (size_t length : {size_t(0), size_t(1), size_t(300), size_t(40000), PackedRowBlocks::kLongestRow}) {
    for (int copy = 0; copy < 3; ++copy) {
      std::vector<uint8_t> row(length, 0);
      // Every other row dense, so that it keeps all of its length.
      for (size_t i = 0; i < length; i += copy == 1 ? 1 : 97) row[i] = uint8_t(1 + random() % 255);
      rows.push_back(std::move(row));
    }
  }
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "expecting many bytes" : "expecting few");
    PackedRowBlocks store;
    store.Start(large ? size_t(64) << 20 : 0);
    std::vector<uint32_t> at;
    for (const auto& row : rows) at.push_back(store.Append(row.data(), row.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_TRUE(i == 0 || at[i] > at[i - 1]) << "rows lie in the order they came";
      std::vector<uint8_t> back(rows[i].size(), 0xCC);
      UnpackRow(store.Row(at[i]), back.size(), back.data());
      EXPECT_EQ(back, rows[i]) << "row " << i;
    }
    EXPECT_GE(store.Bytes(), size_t(3) * PackedRowBlocks::kLongestRow);
    store.Clear();
    EXPECT_EQ(store.Bytes(), 0u);
  }
}

// A join that expects a few rows keeps them without a block of the pool
// (whose pages are all made when it is taken); rows past its smaller block
// go on in the pool's, and every row still comes back from where it lies.
TEST(HashedRowsTest, FewRowsTakeNoPoolBlockAndMoreGoOnInOne) {
  const size_t out_before = PoolBlockCounts().out;
  PackedRowBlocks store;
  store.Start(110 * 40);
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint32_t> at;
  auto append = [&] {
    std::vector<uint8_t> row(40, 0);
    for (size_t i = 0; i < row.size(); i += 3) row[i] = uint8_t(1 + (rows.size() + i) % 251);
    at.push_back(store.Append(row.data(), row.size()));
    rows.push_back(std::move(row));
  };
  for (int i = 0; i < 110; ++i) append();
  EXPECT_EQ(store.PoolBlocks(), 0u);
  EXPECT_EQ(PoolBlockCounts().out, out_before);
  while (store.PoolBlocks() == 0) append();
  EXPECT_EQ(PoolBlockCounts().out, out_before + 1);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<uint8_t> back(rows[i].size(), 0xCC);
    UnpackRow(store.Row(at[i]), back.size(), back.data());
    EXPECT_EQ(back, rows[i]) << "row " << i;
  }
  store.Clear();
  EXPECT_EQ(PoolBlockCounts().out, out_before);
}

// Rows read in the order of their group key and rows that come back to a
// group met before give the same groups and totals, with or without
// aggregates, over one table and with a join whose rows the walk keeps.
TEST_F(SelectResultTest, GroupsReadInKeyOrderAndOutOfItGiveTheSameTotals) {
  const Value null{};
  struct Case {
    const char* what;
    std::vector<Value> groups;  // the group column of rows 1, 2, ...
  };
  const Case cases[] = {
      {"in key order with repeats", {1, 1, 2, 3, 3, 3, 7}},
      {"in key order, then back to the first", {1, 2, 2, 3, 1, 3, 4}},
      {"NULLs first and again later", {null, 1, 2, null, 2}},
      {"falling", {9, 7, 7, 5, 9}},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    const std::string table = "go" + std::to_string(n);
    std::vector<Row> rows;
    std::map<std::string, std::pair<int, int>> totals;  // count, sum of v
    for (size_t i = 0; i < c.groups.size(); ++i) {
      const int v = int(i * 10 + 1);
      rows.push_back({int32_t(i + 1), c.groups[i], v});
      const std::string key = c.groups[i].index() == 0 ? "NULL" : std::to_string(std::get<int32_t>(c.groups[i]));
      totals[key].first += 1;
      totals[key].second += v;
    }
    CreateTable(table, {{.name = "id"}, {.name = "g"}, {.name = "v"}}, rows);
    Lines expected, keys;
    for (const auto& [key, t] : totals) {
      expected.push_back(key + "|" + std::to_string(t.first) + "|" + std::to_string(t.second));
      keys.push_back(key);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(keys.begin(), keys.end());
    auto sorted = [](Lines lines) {
      std::sort(lines.begin(), lines.end());
      return lines;
    };
    EXPECT_EQ(sorted(Rows("SELECT g, COUNT(*), SUM(v) FROM " + table + " GROUP BY g")), expected);
    EXPECT_EQ(sorted(Rows("SELECT g FROM " + table + " GROUP BY g")), keys);
    // Each row joined to itself through a kept copy of the table.
    EXPECT_EQ(sorted(Rows("SELECT a.g, COUNT(*), SUM(b.v) FROM " + table + " a LEFT OUTER JOIN " + table +
                          " b ON a.id = b.id GROUP BY a.g")),
              expected);
  }
}

// The work tables a statement keeps for itself (an IN sub-query's result,
// the operands of a set operation, the rows an INSERT ... SELECT reads) need
// no record hash; every row the statement hands out answers the hash its
// table computes for it when a reader asks, and every row it writes carries it.
TEST_F(SelectResultTest, RowsHandedOutOrWrittenCarryTheirRecordHash) {
  CreateSample();
  for (const char* sql :
       {"SELECT a, s FROM t", "SELECT a FROM t WHERE a IN (SELECT a FROM u)",
        "SELECT id FROM t WHERE s NOT IN (SELECT s FROM u WHERE a > 2)", "SELECT a, s FROM t UNION SELECT a, s FROM u",
        "SELECT a FROM t UNION ALL SELECT a FROM u WHERE a IN (SELECT a FROM t)",
        "SELECT a FROM t INTERSECT ALL SELECT a FROM u", "SELECT a FROM t EXCEPT SELECT a FROM u",
        "SELECT DISTINCT s FROM t WHERE a IN (SELECT DISTINCT a FROM u)",
        "SELECT s, COUNT(*) FROM t WHERE a IN (SELECT a FROM u) GROUP BY s",
        "SELECT a FROM t WHERE id IN (SELECT a FROM u) ORDER BY a DESC TOP 1"}) {
    SCOPED_TRACE(sql);
    auto s = Run(sql);
    TDataCursor& c = *s->GetResultCursor();
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    c.SetToBegin();
    int rows = 0;
    while (c.GetNextRecord(record.data()) == 0) {
      Digest16 expected;
      c.ComputeRecordHash(record.data(), expected);
      Digest16 read{};
      bool is_null = true;
      c.GetFieldValue(kRecordHashFieldNumber, record.data(), is_null, read.data());
      EXPECT_FALSE(is_null);
      EXPECT_EQ(read, expected) << "row " << rows;
      EXPECT_NE(expected, Digest16{});
      ++rows;
    }
    EXPECT_GT(rows, 0);
  }
  CreateTable("w", {{.name = "a"}, {.name = "s", .type = dtString, .size = 20}}, {});
  Run("INSERT INTO w SELECT a, s FROM t WHERE a IN (SELECT a FROM u)").reset();
  Run("INSERT INTO w SELECT a, s FROM w").reset();
  Run("SELECT a, s INTO x5 FROM t WHERE a NOT IN (SELECT a FROM u) UNION SELECT a, s FROM u").reset();
  EXPECT_EQ(Rows("SELECT a, s FROM w"), (Lines{"2|y", "2|y", "2|y", "2|y", "3|x", "3|x", "NULL|NULL", "NULL|NULL"}));
  for (const char* name : {"w", "x5"}) {
    SCOPED_TRACE(name);
    TDataCursor c(ReadFolder());
    c.SetTableName(name);
    c.SetExclusive(true);
    EXPECT_TRUE(c.RepairTable({.verify_only = true}));
  }
}

// A canned result stores no record hash and computes it when a reader asks:
// what every reader gets is the hash an eagerly hashed table stores for the
// same row (the source table, whose record has the same bytes), after a
// change of the source too, and never the hash of the row a slot held in an
// earlier run. Readers: the RecordHash field, a bookmark's row, and the
// compare a locked read makes against the caller's copy.
TEST_F(SelectResultTest, ACannedResultsRecordHashIsComputedWhenRead) {
  CreateSample();
  // The source's own rows by id, each with the hash its table stored.
  auto stored_hashes = [&] {
    std::map<int32_t, Digest16> by_id;
    TDataCursor c(ReadFolder());
    c.SetTableName("t");
    c.OpenCursor();
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) {
      bool is_null = false;
      uint8_t id[4];
      c.GetFieldValue(1, record.data(), is_null, id);
      by_id[GetI32(id)] = TDataCursor::GetRecordHash(record.data());
    }
    return by_id;
  };
  auto read_hash = [](TDataCursor& c, const uint8_t* record) {
    Digest16 hash{};
    bool is_null = true;
    c.GetFieldValue(kRecordHashFieldNumber, record, is_null, hash.data());
    EXPECT_FALSE(is_null);
    return hash;
  };
  auto id_of = [](TDataCursor& c, const uint8_t* record) {
    bool is_null = false;
    uint8_t id[4];
    c.GetFieldValue(1, record, is_null, id);
    return GetI32(id);
  };
  auto s = NewStatement();
  s->RequestLive = false;
  s->Prepare("SELECT * FROM t");
  for (const char* change : {"", "UPDATE t SET s = 'changed' WHERE id = 2", "DELETE FROM t WHERE id = 1"}) {
    SCOPED_TRACE(change);
    if (*change) Run(change).reset();
    s->Execute({}, nullptr, 0, false, nullptr);
    TDataCursor& c = *s->GetResultCursor();
    ASSERT_FALSE(c.IsLiveResult());
    // A server's client is sent the hash with every record.
    EXPECT_EQ(c.RecordHashUnused(), !SqlTestsRemote());
    const std::map<int32_t, Digest16> expected = stored_hashes();
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    std::vector<uint8_t> again = c.CreateRecordBuffer();
    std::vector<uint8_t> bookmark(c.GetBookmarkSize(), 0);
    c.SetToBegin();
    size_t rows = 0;
    while (c.GetNextRecord(record.data()) == 0) {
      const int32_t id = id_of(c, record.data());
      SCOPED_TRACE("id " + std::to_string(id));
      ASSERT_EQ(expected.count(id), 1u);
      const Digest16 hash = read_hash(c, record.data());
      EXPECT_EQ(hash, expected.at(id));
      EXPECT_NE(hash, Digest16{});
      // The row a bookmark finds again answers the same hash.
      c.GetBookmark(bookmark.data());
      c.SetToBegin();
      ASSERT_TRUE(c.SetToBookmark(bookmark.data()));
      ASSERT_EQ(c.GetCurRecord(again.data(), false), 0);
      EXPECT_EQ(read_hash(c, again.data()), hash);
      // Under the optimistic protocol a locked read compares the caller's
      // copy with the stored row by their hashes: the same row passes, a
      // changed copy is refused.
      if (!SqlTestsRemote()) {
        session_->SetLockProtocol(lpOptimistic);
        EXPECT_EQ(c.GetCurRecord(record.data(), true), 0);
        std::vector<uint8_t> other = record;
        uint8_t changed[4];
        PutI32(changed, 99);  // no row of the sample has a = 99
        c.SetFieldValue(2, other.data(), false, false, changed);
        EXPECT_NE(read_hash(c, other.data()), hash);
        EXPECT_THROW(c.GetCurRecord(other.data(), true), EKVDBEngineError);
        session_->SetLockProtocol(lpPessimistic);
      }
      ++rows;
    }
    EXPECT_EQ(rows, expected.size());
  }
}

// A cursor holds at most 128 BLOBs open. Statements that write a BLOB
// column into more rows than that - a canned result, an INSERT ... SELECT, an
// UPDATE - free each row's BLOBs once the row is written; INSERT ... SELECT
// copies the contents of the selected BLOBs.
TEST_F(SelectResultTest, StatementsWritingManyBlobRowsHoldNoBlobOpenPastItsRow) {
  constexpr int kRows = 300;
  std::vector<Row> rows;
  for (int i = 1; i <= kRows; ++i) rows.push_back({i, i % 3, "memo " + std::to_string(i)});
  CreateTable("m", {{.name = "k"}, {.name = "g"}, {.name = "txt", .type = dtBlob, .sub_type = dstMemo}}, rows);
  CreateTable("g", {{.name = "g"}}, {{0}, {1}, {2}});
  auto memo_of = [](int i, const std::string& prefix) { return std::to_string(i) + "|" + prefix + std::to_string(i); };
  Lines expected;
  for (int i = 1; i <= kRows; ++i) expected.push_back(memo_of(i, "memo "));
  std::sort(expected.begin(), expected.end());
  // Canned results of every kind.
  for (const char* sql : {"SELECT k AS id, txt FROM m", "SELECT m.k, m.txt FROM m LEFT OUTER JOIN g ON m.g = g.g",
                          "SELECT k AS id, txt FROM m GROUP BY id"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Rows(sql), expected);
  }
  Run("INSERT INTO m (k, g, txt) SELECT k + 1000, g, txt FROM m").reset();
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM m WHERE txt IS NOT NULL"), (Lines{"600"}));
  Run("UPDATE m SET txt = 'new ' + CAST(k AS VARCHAR(10)) WHERE k <= 1000").reset();
  Lines updated;
  for (int i = 1; i <= kRows; ++i) updated.push_back(memo_of(i, "new "));
  std::sort(updated.begin(), updated.end());
  EXPECT_EQ(Rows("SELECT k, txt FROM m WHERE k <= 1000"), updated);
  Lines copied;
  for (int i = 1; i <= kRows; ++i) copied.push_back(std::to_string(i + 1000) + "|memo " + std::to_string(i));
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(Rows("SELECT k, txt FROM m WHERE k > 1000"), copied);
}

// A canned result is kept in memory up to a budget; past it, its files go
// to scratch files on disk. Every kind of result gives the same rows (and
// order) whether it stayed in memory or not, also when a second run of the
// statement empties a result that had gone to disk.
TEST_F(SelectResultTest, ResultsPastTheMemoryBudgetGiveTheSameRows) {
  constexpr int kRows = 2500;
  std::vector<Row> rows;
  for (int i = 1; i <= kRows; ++i)
    rows.push_back({i, i % 7, "name " + std::to_string(i % 400), "memo text " + std::to_string(i % 300)});
  CreateTable("big",
              {{.name = "k"},
               {.name = "g"},
               {.name = "s", .type = dtString, .size = 40},
               {.name = "txt", .type = dtBlob, .sub_type = dstMemo}},
              rows);
  struct Case {
    const char* sql;
    bool ordered;
  };
  const Case cases[] = {
      {"SELECT k, s, txt FROM big", false},
      {"SELECT k, s FROM big ORDER BY s DESC, k", true},
      {"SELECT DISTINCT s FROM big", false},
      {"SELECT DISTINCT g, s FROM big", false},
      {"SELECT g, COUNT(*), MIN(s) FROM big GROUP BY g", true},
      {"SELECT k, s, txt FROM big ORDER BY s, k DESC TOP 1500", true},
  };
  struct Budget {
    explicit Budget(int64_t bytes) : saved(TemporaryTableMemory()) { SetTemporaryTableMemory(bytes); }
    ~Budget() { SetTemporaryTableMemory(saved); }
    int64_t saved;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      const Lines in_memory = Rows(c.sql, !c.ordered);
      ASSERT_FALSE(in_memory.empty());
      Budget small(0);
      auto s = Run(c.sql);
      Lines spilled = ResultRows(*s->GetResultCursor());
      if (!c.ordered) std::sort(spilled.begin(), spilled.end());
      EXPECT_EQ(spilled, in_memory);
      s->Execute({}, nullptr, 0, false, nullptr);
      Lines again = ResultRows(*s->GetResultCursor());
      if (!c.ordered) std::sort(again.begin(), again.end());
      EXPECT_EQ(again, in_memory) << "the second run";
    } catch (const EKVDBEngineError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A canned result gives back every byte of its rows and memos: texts long
// and short, NULLs, memos empty, of a block, past a block and larger than a
// block of the result's memory, in memory (where long records mostly of
// padding are kept packed) and past its memory budget. The rows and memos
// stay as they were after the source changes; the record count is the rows'.
TEST_F(SelectResultTest, ACannedResultKeepsEveryByteOfItsRowsAndMemos) {
  const uint32_t seed = uint32_t(TestSeed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{seed};
  const size_t memo_lengths[] = {0, 1, 300, 511, 512, 513, 3000, 70000};
  auto text = [&](size_t n) {
    std::string t(n, ' ');
    for (char& ch : t) ch = char('a' + random() % 26);
    return t;
  };
  std::vector<Row> rows;
  for (int id = 1; id <= 240; ++id) {
    const Value longer = random() % 6 == 0 ? Value{} : Value{text(random() % 3 == 0 ? 250 : random() % 20)};
    const Value note = random() % 5 == 0 ? Value{} : Value{text(random() % 4 == 0 ? 250 : random() % 30)};
    const Value shorter = random() % 7 == 0 ? Value{} : Value{text(random() % 9)};
    const Value memo = random() % 9 == 0 ? Value{} : Value{text(memo_lengths[random() % std::size(memo_lengths)])};
    const Value number = random() % 8 == 0 ? Value{} : Value{double(int(random() % 1000) - 500) / 8};
    rows.push_back({id, longer, shorter, memo, number, note});
  }
  struct Budget {
    explicit Budget(int64_t bytes) : saved(TemporaryTableMemory()) { SetTemporaryTableMemory(bytes); }
    ~Budget() { SetTemporaryTableMemory(saved); }
    int64_t saved;
  };
  for (const int64_t budget : {TemporaryTableMemory(), int64_t(0)}) {
    SCOPED_TRACE(budget == 0 ? "past the budget" : "in memory");
    const std::string table = budget == 0 ? "spilled" : "kept";
    CreateTable(table,
                {{.name = "id"},
                 {.name = "longer", .type = dtString, .size = 250},
                 {.name = "shorter", .type = dtString, .size = 8},
                 {.name = "txt", .type = dtBlob, .sub_type = dstMemo},
                 {.name = "f", .type = dtFloat},
                 {.name = "note", .type = dtString, .size = 250}},
                rows);
    // What the table gives, read through a cursor of its own.
    TDataCursor source(ReadFolder());
    source.SetTableName(table);
    source.OpenCursor();
    Lines expected = ResultRows(source);
    source.CloseCursor();
    ASSERT_EQ(expected.size(), rows.size());
    Budget limit(budget);
    auto s = Run("SELECT id, longer, shorter, txt, f, note FROM " + table);
    TDataCursor& c = *s->GetResultCursor();
    EXPECT_EQ(c.GetRecordCount(), int32_t(rows.size()));
    EXPECT_EQ(ResultRows(c), expected);
    // The source changes; the result keeps its rows and their memos.
    for (const std::string change :
         {"UPDATE " + table + " SET txt = 'changed', longer = 'changed'", "DELETE FROM " + table + " WHERE id > 100"}) {
      auto statement = NewStatement();
      statement->Prepare(change);
      statement->Execute({}, nullptr, 0, false, nullptr);
    }
    EXPECT_EQ(ResultRows(c), expected);
    EXPECT_EQ(c.GetRecordCount(), int32_t(rows.size()));
  }
}

// DISTINCT keeps one row of each set of visible values, whether it decides
// on the source rows (plain columns) or on the built row (expressions); TOP
// writes BLOBs only for the rows it keeps.
TEST_F(SelectResultTest, DistinctAndTopRowsWithMemosAndExpressions) {
  std::vector<Row> rows;
  for (int i = 1; i <= 60; ++i)
    rows.push_back({i, i % 4, i % 5 == 0 ? Value{} : Value{"m" + std::to_string(i % 3)}, "s" + std::to_string(i % 2)});
  CreateTable("d",
              {{.name = "k"},
               {.name = "g"},
               {.name = "txt", .type = dtBlob, .sub_type = dstMemo},
               {.name = "s", .type = dtString, .size = 10}},
              rows);
  struct Case {
    const char* sql;
    Lines rows;
    bool ordered = false;
  };
  const Case cases[] = {
      {"SELECT DISTINCT s FROM d WHERE txt IS NULL", {"s0", "s1"}},
      {"SELECT DISTINCT s, g FROM d", {"s0|0", "s0|2", "s1|1", "s1|3"}},
      {"SELECT DISTINCT g * 0 + 1, s FROM d", {"1|s0", "1|s1"}},
      {"SELECT DISTINCT g - g, s FROM d", {"0|s0", "0|s1"}},
      {"SELECT DISTINCT d1.s, d2.s FROM d d1, d d2 WHERE d1.k = d2.k + 1", {"s0|s1", "s1|s0"}},
      {"SELECT k, txt FROM d ORDER BY k DESC TOP 3", {"60|NULL", "59|m2", "58|m1"}, true},
      {"SELECT DISTINCT s FROM d TOP 2", {"s0", "s1"}},
  };
  for (const Case& c : cases) ExpectRows(c.sql, c.rows, c.ordered);
}

// TOP n with an ORDER BY keeps the first n rows of the whole order, ties in
// the order the walk met them, whether a candidate is judged on its ORDER BY
// columns alone (plain columns) or on its built row (expressions, texts).
TEST_F(SelectResultTest, TopRowsAreTheFirstRowsOfTheWholeOrder) {
  const uint32_t seed = uint32_t(TestSeed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{seed};
  std::vector<Row> rows;
  for (int id = 1; id <= 400; ++id) {
    const Value k = random() % 13 == 0 ? Value{} : Value{int32_t(random() % 50) - 10};
    const Value f = random() % 11 == 0 ? Value{} : Value{double(int(random() % 80) - 40) / 4};
    const Value s = random() % 9 == 0 ? Value{} : Value{"s" + std::to_string(random() % 30)};
    const Value txt = random() % 5 == 0 ? Value{} : Value{"memo " + std::to_string(id)};
    rows.push_back({id, k, f, s, txt});
  }
  CreateTable("o",
              {{.name = "id"},
               {.name = "k"},
               {.name = "f", .type = dtFloat},
               {.name = "s", .type = dtString, .size = 12},
               {.name = "txt", .type = dtBlob, .sub_type = dstMemo}},
              rows);
  struct Case {
    const char* order;  // the statement without its TOP
    int top;
  };
  const Case cases[] = {
      {"SELECT id, k FROM o ORDER BY k", 25},
      {"SELECT k, id FROM o ORDER BY k DESC", 25},
      {"SELECT id, f FROM o ORDER BY f DESC, id", 40},
      {"SELECT f, k, id FROM o ORDER BY f, k DESC", 1},
      {"SELECT id, k, f, txt FROM o ORDER BY k DESC, f", 30},
      {"SELECT id, s, k FROM o ORDER BY s, k DESC", 40},
      {"SELECT id, k * 2 AS kk FROM o ORDER BY kk", 20},
      {"SELECT id, k FROM o WHERE f > 0 ORDER BY k", 15},
      {"SELECT o1.id, o2.k FROM o o1, o o2 WHERE o1.id = o2.id + 1 ORDER BY o2.k DESC", 35},
      {"SELECT id, k FROM o ORDER BY k", 500},
  };
  for (const Case& c : cases) {
    const std::string top = std::string(c.order) + " TOP " + std::to_string(c.top);
    SCOPED_TRACE(top);
    Lines expected = Rows(c.order, false);
    if (expected.size() > size_t(c.top)) expected.resize(size_t(c.top));
    EXPECT_EQ(Rows(top, false), expected);
  }
  // The rows kept carry the record IDs that appending every taken row to the
  // result would have given them, and the result's ID counter stands where
  // those appends left it: the same as where a memo column makes each taken
  // row go through the result table.
  auto ids = [&](const std::string& sql) {
    auto s = Run(sql);
    TDataCursor& c = *s->GetResultCursor();
    std::vector<int32_t> out;
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) out.push_back(TDataCursor::GetRecordID(record.data()));
    out.push_back(c.GetTable()->GetLastRecordID());
    return out;
  };
  for (const char* order : {"SELECT id, k{} FROM o ORDER BY k TOP 25", "SELECT id, f{} FROM o ORDER BY f DESC TOP 40",
                            "SELECT id, k, f{} FROM o ORDER BY k DESC, f DESC TOP 30"}) {
    std::string plain = order, with_memo = order;
    plain.replace(plain.find("{}"), 2, "");
    with_memo.replace(with_memo.find("{}"), 2, ", txt");
    SCOPED_TRACE(plain);
    EXPECT_EQ(ids(plain), ids(with_memo));
  }
}

// Every row of a group finds that group's totals, whether it was met just
// before or long ago, with NULL keys, keys of two columns, keys computed
// from expressions, and texts that differ only in case (compared as the
// table's locale compares them: one group or two, each key listed once).
TEST_F(SelectResultTest, GroupsMetAgainFindTheirTotals) {
  const uint32_t seed = uint32_t(TestSeed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{seed};
  std::vector<Row> rows;
  std::map<std::string, std::pair<int, int>> by_g, by_gs, by_expr;  // count, sum of v
  const char* const words[] = {"ab", "Ab", "AB", "cd", "cD"};
  for (int id = 1; id <= 600; ++id) {
    const bool null_g = random() % 17 == 0;
    const int g = int(random() % 37);
    const int v = int(random() % 1000);
    const std::string w = words[random() % 5];
    rows.push_back({id, null_g ? Value{} : Value{int32_t(g)}, v, w});
    const std::string gk = null_g ? "NULL" : std::to_string(g);
    auto add = [&](std::map<std::string, std::pair<int, int>>& m, const std::string& key) {
      m[key].first += 1;
      m[key].second += v;
    };
    add(by_g, gk);
    add(by_gs, gk + "|" + (v > 500 ? "T" : "F"));
    add(by_expr, null_g ? "NULL" : std::to_string(g * 2 - 7));
  }
  CreateTable("gr", {{.name = "id"}, {.name = "g"}, {.name = "v"}, {.name = "w", .type = dtString, .size = 8}}, rows);
  auto lines = [](const std::map<std::string, std::pair<int, int>>& m) {
    Lines out;
    for (const auto& [key, totals] : m)
      out.push_back(key + "|" + std::to_string(totals.first) + "|" + std::to_string(totals.second));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(Rows("SELECT g, COUNT(*), SUM(v) FROM gr GROUP BY g"), lines(by_g));
  EXPECT_EQ(Rows("SELECT g, v > 500 AS m, COUNT(*), SUM(v) FROM gr GROUP BY g, m"), lines(by_gs));
  EXPECT_EQ(Rows("SELECT g * 2 - 7 AS h, COUNT(*), SUM(v) FROM gr GROUP BY h"), lines(by_expr));
  // A key of plain columns is told on those columns alone, before the row is
  // built; the same key computed builds every row. Both find the same groups,
  // each shown with its first row's values, and the same totals.
  for (const char* key : {"g", "g, w", "w, g"}) {
    std::string computed = key;
    computed.replace(computed.find('g'), 1, "g + 0 AS g0");
    std::string computed_key = key;
    computed_key.replace(computed_key.find('g'), 1, "g0");
    const std::string totals = ", COUNT(*), SUM(v), MIN(v), MAX(w), AVG(v), MIN(w) FROM gr GROUP BY ";
    SCOPED_TRACE(key);
    EXPECT_EQ(Rows(std::string("SELECT ") + key + totals + key), Rows("SELECT " + computed + totals + computed_key));
  }
  // The texts: every key once, and every row counted in one group.
  const Lines groups = Rows("SELECT w, COUNT(*) FROM gr GROUP BY w");
  std::set<std::string> keys;
  int counted = 0;
  for (const std::string& line : groups) {
    const size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_TRUE(keys.insert(line.substr(0, bar)).second) << line;
    counted += std::stoi(line.substr(bar + 1));
  }
  EXPECT_EQ(counted, 600);
  EXPECT_GE(groups.size(), 2u);
}

// Aggregates without GROUP BY total every row of the walk (past the first
// row only their inputs are read), over one table and over a join.
TEST_F(SelectResultTest, OneGroupRowTotalsEveryRow) {
  const uint32_t seed = uint32_t(TestSeed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{seed};
  std::vector<Row> rows;
  long long count_v = 0, sum_v = 0, sum_expr = 0, pairs = 0, sum_pairs = 0;
  int max_v = INT32_MIN;
  std::vector<int> vs;
  for (int id = 1; id <= 200; ++id) {
    const bool null_v = random() % 7 == 0;
    const int v = int(random() % 100);
    rows.push_back({id, null_v ? Value{} : Value{int32_t(v)}});
    vs.push_back(null_v ? INT32_MIN : v);
    if (null_v) continue;
    ++count_v;
    sum_v += v;
    sum_expr += v * 2 + id;
    max_v = std::max(max_v, v);
  }
  CreateTable("one", {{.name = "id"}, {.name = "v"}}, rows);
  for (int a = 1; a <= 200; ++a)
    for (int b = 1; b <= 200; ++b)
      // Two NULLs are equal here.
      if (vs[size_t(a - 1)] == vs[size_t(b - 1)] && a <= 20) {
        ++pairs;
        sum_pairs += b;
      }
  auto text = [](long long n) { return std::to_string(n); };
  EXPECT_EQ(Rows("SELECT COUNT(*), COUNT(v), SUM(v), MAX(v), SUM(v * 2 + id) FROM one"),
            (Lines{"200|" + text(count_v) + "|" + text(sum_v) + "|" + text(max_v) + "|" + text(sum_expr)}));
  EXPECT_EQ(Rows("SELECT MIN(id), SUM(v) * 2, COUNT(*) FROM one WHERE id > 100"),
            (Lines{"101|" + text([&] {
                     long long s = 0;
                     for (int id = 101; id <= 200; ++id)
                       if (vs[size_t(id - 1)] != INT32_MIN) s += vs[size_t(id - 1)];
                     return s * 2;
                   }()) +
                   "|100"}));
  EXPECT_EQ(Rows("SELECT COUNT(*), SUM(o2.id) FROM one o1, one o2 WHERE o1.v = o2.v AND o1.id <= 20"),
            (Lines{text(pairs) + "|" + text(sum_pairs)}));
}

TEST_F(SelectResultTest, EveryGroupIsFinishedOnceWhenTheOrderIsAnAverage) {
  std::vector<Row> rows;
  std::mt19937 random{uint32_t(TestSeed())};
  const int groups = 60;
  for (int k = 0; k < groups; ++k)
    for (int i = 0; i < 5; ++i) rows.push_back({int32_t(random() % 1000), k, k * 10 + i});
  std::shuffle(rows.begin(), rows.end(), random);
  CreateTable("g", {{.name = "r"}, {.name = "k"}, {.name = "v"}}, rows);
  Lines expected;
  for (int k = groups - 1; k >= 0; --k) expected.push_back(std::to_string(k) + "|" + std::to_string(k * 10 + 2) + "|5");
  EXPECT_EQ(Rows("SELECT k, AVG(v), COUNT(*) FROM g GROUP BY k ORDER BY 2 DESC", false), expected);
}

// A plain canned result takes its rows first and its index keys after the
// walk, sorted: it reads as the same result built key by key (a TOP as
// large as the whole result keeps its rows in memory and appends them one
// by one): the same rows, IDs and record numbers in both directions, the
// same positions found by record number and bookmark, also when the rows
// come out of the walk in another order than the result's key and fill many
// index pages.
TEST_F(SelectResultTest, AResultKeyedAfterItsWalkReadsAsOneKeyedRowByRow) {
  const IndexShape key{.name = "", .fields = {1}, .unique = true};
  std::vector<Row> rows;
  for (int i = 0; i < 1500; ++i) {
    const int32_t id = int32_t((i * 7919) % 1500) + 1;  // not in key order
    rows.push_back({id, id % 17, "n" + std::to_string(id)});
  }
  CreateTable("big", {{.name = "id"}, {.name = "gn"}, {.name = "nm", .type = dtString, .size = 20}}, rows, {}, &key);
  CreateTable("grp", {{.name = "gn"}, {.name = "name", .type = dtString, .size = 20}},
              {{1, "one"}, {3, "three"}, {16, "sixteen"}});
  struct Case {
    const char* collected;
    const char* keyed;
  };
  const Case cases[] = {
      // The driver's key orders the result.
      {"SELECT b.id, b.nm, p.name FROM big b, grp p WHERE b.gn = p.gn",
       "SELECT b.id, b.nm, p.name FROM big b, grp p WHERE b.gn = p.gn TOP 100000"},
      // ORDER BY on a column no index of the walk gives: keys far out of order.
      {"SELECT b.nm, b.id FROM big b, grp p WHERE b.gn = p.gn ORDER BY b.nm DESC",
       "SELECT b.nm, b.id FROM big b, grp p WHERE b.gn = p.gn ORDER BY b.nm DESC TOP 100000"},
      {"SELECT id, gn, nm FROM big WHERE gn < 9 ORDER BY gn, nm",
       "SELECT id, gn, nm FROM big WHERE gn < 9 ORDER BY gn, nm TOP 100000"},
  };
  struct Read {
    Lines forward, backward;
    std::vector<int32_t> ids, numbers;
  };
  auto read = [](TDataCursor& c) {
    Read r;
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    r.forward = ResultRows(c);
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) {
      r.ids.push_back(TDataCursor::GetRecordID(record.data()));
      r.numbers.push_back(c.GetRecordNumber());
    }
    c.SetToEnd();
    while (c.GetPriorRecord(record.data()) == 0)
      r.backward.push_back(std::to_string(TDataCursor::GetRecordID(record.data())));
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collected);
    auto collected = Run(c.collected);
    auto keyed = Run(c.keyed);
    TDataCursor& a = *collected->GetResultCursor();
    TDataCursor& b = *keyed->GetResultCursor();
    ASSERT_GT(a.GetRecordCount(), 200);
    EXPECT_EQ(a.GetRecordCount(), b.GetRecordCount());
    const Read ra = read(a);
    const Read rb = read(b);
    EXPECT_EQ(ra.forward, rb.forward);
    EXPECT_EQ(ra.ids, rb.ids);
    EXPECT_EQ(ra.numbers, rb.numbers);
    EXPECT_EQ(ra.backward, rb.backward);
    ASSERT_EQ(ra.backward.size(), ra.ids.size());
    EXPECT_EQ(ra.backward.front(), std::to_string(ra.ids.back()));
    // A record number and a bookmark lead back to the same row.
    std::vector<uint8_t> record = a.CreateRecordBuffer();
    std::vector<uint8_t> mark(a.GetBookmarkSize());
    for (const int32_t n : {1, 2, int32_t(ra.ids.size() / 2), int32_t(ra.ids.size())}) {
      ASSERT_TRUE(a.SetToRecNo(n)) << n;
      ASSERT_EQ(a.GetCurRecord(record.data()), 0);
      EXPECT_EQ(TDataCursor::GetRecordID(record.data()), ra.ids[size_t(n - 1)]);
      a.GetBookmark(mark.data());
      a.SetToBegin();
      ASSERT_TRUE(a.SetToBookmark(mark.data()));
      ASSERT_EQ(a.GetCurRecord(record.data()), 0);
      EXPECT_EQ(a.GetRecordNumber(), n);
    }
    // Run again: the emptied result fills the same way.
    collected->Execute({}, nullptr, 0, false, nullptr);
    EXPECT_EQ(read(*collected->GetResultCursor()).forward, ra.forward);
  }
}

// Moving about in a canned result answers as its order says, whether a step
// stays in a cached leaf or needs the walk through the index: next and prior
// mixed, both ends, record numbers, bookmarks, a filter and a range set on
// the result afterwards, in index and in natural order, with the result in
// memory and past its memory budget.
TEST_F(SelectResultTest, ACannedResultMovesAboutAsItsOrderSays) {
  constexpr int kRows = 1500;
  std::vector<Row> rows;
  for (int i = 0; i < kRows; ++i) {
    const int32_t k = int32_t((i * 7919) % kRows) + 1;  // not in key order
    rows.push_back({k, k % 7, "name " + std::to_string(k)});
  }
  CreateTable("nav", {{.name = "k"}, {.name = "g"}, {.name = "s", .type = dtString, .size = 40}}, rows);
  struct Budget {
    explicit Budget(int64_t bytes) : saved(TemporaryTableMemory()) { SetTemporaryTableMemory(bytes); }
    ~Budget() { SetTemporaryTableMemory(saved); }
    int64_t saved;
  };
  // The k of every row in the order ORDER BY g, k gives.
  std::vector<int32_t> ordered(kRows);
  for (int i = 0; i < kRows; ++i) ordered[size_t(i)] = i + 1;
  std::stable_sort(ordered.begin(), ordered.end(), [](int32_t a, int32_t b) { return a % 7 < b % 7; });

  // A walk of mixed steps, each answer checked against the rows `want` in
  // the cursor's order: the position -1 stands before the first row, size()
  // after the last.
  auto walk = [](TDataCursor& c, const std::vector<int32_t>& want, bool numbered, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    std::vector<uint8_t> mark(c.GetBookmarkSize());
    const int64_t n = int64_t(want.size());
    int64_t at = -1, marked = -1;
    auto expect_row = [&](const char* step) {
      SCOPED_TRACE(step);
      ASSERT_GE(at, 0);
      ASSERT_LT(at, n);
      EXPECT_EQ(test::GetInt(c, record.data(), 1), want[size_t(at)]) << "at " << at;
      if (numbered) EXPECT_EQ(c.GetRecordNumber(), int32_t(at + 1));
    };
    c.SetToBegin();
    for (int i = 0; i < 3000 && !::testing::Test::HasFailure(); ++i) {
      const uint32_t op = random() % 100;
      if (op < 40) {
        const uint16_t status = c.GetNextRecord(record.data());
        if (at + 1 < n) {
          ++at;
          ASSERT_EQ(status, 0) << "next to " << at;
          expect_row("next");
        } else {
          EXPECT_EQ(status, KVDB_EOF);
          at = n;
        }
      } else if (op < 80) {
        const uint16_t status = c.GetPriorRecord(record.data());
        if (at == n ? n > 0 : at > 0) {
          at = at == n ? n - 1 : at - 1;
          ASSERT_EQ(status, 0) << "prior to " << at;
          expect_row("prior");
        } else {
          EXPECT_EQ(status, KVDB_BOF);
          at = -1;
        }
      } else if (op < 84) {
        c.SetToBegin();
        at = -1;
      } else if (op < 88) {
        c.SetToEnd();
        at = n;
      } else if (op < 92) {
        if (at >= 0 && at < n) {
          c.GetBookmark(mark.data());
          marked = at;
        }
      } else if (op < 96) {
        if (marked >= 0) {
          ASSERT_TRUE(c.SetToBookmark(mark.data()));
          at = marked;
          ASSERT_EQ(c.GetCurRecord(record.data()), 0);
          expect_row("bookmark");
        }
      } else if (numbered && n > 0) {
        const int64_t to = int64_t(random() % uint32_t(n));
        ASSERT_TRUE(c.SetToRecNo(int32_t(to + 1)));
        at = to;
        ASSERT_EQ(c.GetCurRecord(record.data()), 0);
        expect_row("record number");
      }
    }
    EXPECT_EQ(test::GetInts(c, 1), want);
    std::vector<int32_t> backward(want.rbegin(), want.rend());
    EXPECT_EQ(test::GetInts(c, 1, true), backward);
  };

  for (const bool spilled : {false, true}) {
    SCOPED_TRACE(spilled ? "past the memory budget" : "in memory");
    std::optional<Budget> small;
    if (spilled) small.emplace(0);
    auto statement = Run("SELECT k, g, s FROM nav ORDER BY g, k");
    TDataCursor& c = *statement->GetResultCursor();
    ASSERT_EQ(c.GetRecordCount(), kRows);
    walk(c, ordered, true, 1);

    // Natural order: the records as the result's slots hold them.
    std::vector<std::pair<int32_t, int32_t>> slots;
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0)
      slots.emplace_back(c.GetPhysicalRecordNumber(), test::GetInt(c, record.data(), 1));
    std::sort(slots.begin(), slots.end());
    std::vector<int32_t> natural;
    for (const auto& slot : slots) natural.push_back(slot.second);
    c.SelectIndex(kPhysicalOrder);
    walk(c, natural, false, 2);
    c.SelectIndex(0);

    // A filter set on the result afterwards.
    std::vector<int32_t> threes;
    for (const int32_t k : ordered)
      if (k % 7 == 3) threes.push_back(k);
    TFilter* filter = c.AddFilter("g = 3");
    c.ActivateFilter(filter);
    walk(c, threes, true, 3);
    c.DropFilter(filter);

    // A range on the result's order.
    std::vector<int32_t> middle;
    for (const int32_t k : ordered)
      if (k % 7 >= 2 && k % 7 <= 4) middle.push_back(k);
    std::vector<uint8_t> low = c.CreateRecordBuffer(), high = c.CreateRecordBuffer();
    test::SetInt(c, low.data(), 2, 2);
    test::SetInt(c, high.data(), 2, 4);
    c.SetRange(false, low.data(), 1, high.data(), 1);
    walk(c, middle, true, 4);
    c.ResetRange();
    walk(c, ordered, true, 5);
  }
}

// A canned result's rows go straight into its in-memory file, past the
// record cache, and are read back from there; rows of every width, some of
// them across two of the file's memory blocks, read back whole in every
// direction, by record number and in natural order, and again after the
// prepared statement runs once more into its emptied table.
TEST_F(SelectResultTest, RowsOfEveryWidthReadBackFromTheResultsMemory) {
  struct Case {
    uint16_t width;
    int rows;
  };
  const Case cases[] = {{1, 9000}, {37, 4000}, {250, 1200}, {512, 500}};
  for (const Case& w : cases) {
    SCOPED_TRACE("width " + std::to_string(w.width));
    const std::string table = "w" + std::to_string(w.width);
    std::vector<Row> rows;
    std::vector<int32_t> keys;
    auto text_of = [&](int32_t k) {
      std::string text = std::to_string(k) + ":";
      while (text.size() < w.width) text += char('a' + (k + int(text.size())) % 26);
      return text.substr(0, w.width);
    };
    for (int i = 0; i < w.rows; ++i) {
      const int32_t k = int32_t((i * 7919) % w.rows) + 1;  // not in key order
      rows.push_back({k, text_of(k)});
      keys.push_back(k);
    }
    CreateTable(table, {{.name = "k"}, {.name = "s", .type = dtString, .size = w.width}}, rows);
    std::sort(keys.begin(), keys.end());

    auto statement = Run("SELECT k, s FROM " + table + " ORDER BY k");
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      if (run > 0) statement->Execute({}, nullptr, 0, false, nullptr);
      TDataCursor& c = *statement->GetResultCursor();
      // The rows lie in the file's memory: at most the records the cursor
      // was placed on are cached.
      if (!SqlTestsRemote()) EXPECT_LE(c.GetTable()->DataFile()->CachedCount(), 2u);
      ASSERT_EQ(c.GetRecordCount(), w.rows);
      EXPECT_EQ(test::GetInts(c, 1), keys);
      EXPECT_EQ(test::GetInts(c, 1, true), std::vector<int32_t>(keys.rbegin(), keys.rend()));

      std::vector<uint8_t> record = c.CreateRecordBuffer();
      for (const int32_t at : {1, w.rows / 3, w.rows / 2 + 1, w.rows}) {
        ASSERT_TRUE(c.SetToRecNo(at));
        ASSERT_EQ(c.GetCurRecord(record.data()), 0);
        EXPECT_EQ(test::GetInt(c, record.data(), 1), keys[size_t(at - 1)]);
        EXPECT_EQ(test::GetText(c, record.data(), 2), text_of(keys[size_t(at - 1)])) << "row " << at;
      }

      // Natural order: every row whole, its slot's number its place.
      c.SelectIndex(kPhysicalOrder);
      c.SetToBegin();
      int32_t slot = 0;
      std::vector<int32_t> natural;
      while (c.GetNextRecord(record.data()) == 0) {
        ++slot;
        EXPECT_EQ(c.GetPhysicalRecordNumber(), slot);
        const int32_t k = test::GetInt(c, record.data(), 1);
        ASSERT_EQ(test::GetText(c, record.data(), 2), text_of(k)) << "slot " << slot;
        natural.push_back(k);
      }
      c.SelectIndex(0);
      std::sort(natural.begin(), natural.end());
      EXPECT_EQ(natural, keys);
    }
  }
}

TEST_F(SelectResultTest, RowsAppendedAfterKeptRecordIdsGetIdsOfTheirOwn) {
  CreateSample();
  auto s = Run("SELECT a FROM t UNION ALL SELECT a FROM u UNION ALL SELECT a FROM t");
  TDataCursor& c = *s->GetResultCursor();
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  std::set<int32_t> ids;
  c.SetToBegin();
  while (c.GetNextRecord(r.data()) == 0) EXPECT_TRUE(ids.insert(TDataCursor::GetRecordID(r.data())).second);
  EXPECT_EQ(ids.size(), 14u);
}

TEST_F(SelectResultTest, AKeyTooLongForAnyIndexPageNamesTheResultTable) {
  std::vector<FieldShape> fields;
  std::string list;
  for (int i = 1; i <= 40; ++i) {
    fields.push_back({.name = "c" + std::to_string(i), .type = dtString, .size = 500});
    list += (i > 1 ? ", c" : "c") + std::to_string(i);
  }
  CreateTable("w", fields, {});
  auto s = NewStatement();
  try {
    s->Prepare("SELECT " + list + " FROM w ORDER BY " + list);
    ADD_FAILURE() << "the result table was created";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_INVALIDKEY);
    if (SqlTestsRemote()) return;  // the result table was the server's
    ASSERT_NE(s->Query()->ResultCursor, nullptr);
    EXPECT_NE(std::string(e.what()).find(s->Query()->ResultCursor->GetTableName()), std::string::npos) << e.what();
  }
}

// The result's name is reserved in the private folder before its table is
// made: a query that fails in between gives the name back, so failures never
// pile up files there.
TEST_F(SelectResultTest, AFailedQueryLeavesNoReservedNameBehind) {
  if (SqlTestsRemote()) GTEST_SKIP() << "the result tables are made in the server's own private folder";
  std::vector<FieldShape> fields;
  std::string list;
  for (int i = 1; i <= 40; ++i) {
    fields.push_back({.name = "c" + std::to_string(i), .type = dtString, .size = 500});
    list += (i > 1 ? ", c" : "c") + std::to_string(i);
  }
  CreateTable("w", fields, {});
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(private_.path()))
      if (e.path().filename() != "kvdb.lck") names.push_back(e.path().filename());
    return names;
  };
  for (int run = 0; run < 3; ++run) {
    auto s = NewStatement();
    EXPECT_EQ(RaisedCode([&] { s->Prepare("SELECT " + list + " FROM w ORDER BY " + list); }), KVDB_INVALIDKEY);
    s.reset();
    EXPECT_EQ(files(), std::vector<std::string>{}) << "run " << run;
  }
  // A query that succeeds afterwards still gets a fresh name of its own.
  auto s = Run("SELECT c1, c2 FROM w ORDER BY c2");
  const std::string name = s->GetResultCursor()->GetTableName();
  const std::string folder = s->GetResultCursor()->GetDirectory()->Path();
  EXPECT_TRUE(ResultTableExists(folder, name));
  s.reset();
  EXPECT_FALSE(ResultTableExists(folder, name));
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(SelectResultTest, InASubQueryAnswersAsAListOfItsValues) {
  // x is NULL in row 1. NULL IN (..., NULL, ...) holds (NULL = NULL here);
  // NOT IN is the inverse, for a NULL outer value too.
  CreateTable("p", {{.name = "id"}, {.name = "x"}}, {{1, {}}, {2, 1}, {3, 2}});
  struct Case {
    std::vector<Row> values;  // of the sub-query
    const char* list;         // the same values as a list, when one can be written
    Lines in, not_in;
  };
  const Case cases[] = {
      {{{1}, {{}}}, nullptr, {"1", "2"}, {"3"}}, {{{1}}, "1", {"2"}, {"1", "3"}},
      {{{{}}}, nullptr, {"1"}, {"2", "3"}},      {{{2}, {2}, {1}}, "2, 2, 1", {"2", "3"}, {"1"}},
      {{}, nullptr, {}, {"1", "2", "3"}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    const std::string table = "q" + std::to_string(serial++);
    SCOPED_TRACE(table);
    CreateTable(table, {{.name = "y"}}, c.values);
    EXPECT_EQ(Rows("SELECT id FROM p WHERE x IN (SELECT y FROM " + table + ")"), c.in);
    EXPECT_EQ(Rows("SELECT id FROM p WHERE x NOT IN (SELECT y FROM " + table + ")"), c.not_in);
    if (c.list) {
      EXPECT_EQ(Rows(std::string("SELECT id FROM p WHERE x IN (") + c.list + ")"), c.in);
      EXPECT_EQ(Rows(std::string("SELECT id FROM p WHERE x NOT IN (") + c.list + ")"), c.not_in);
    }
  }
}

TEST_F(SelectResultTest, SelectIdentityGivesTheSessionsLastAutoIncValue) {
  CreateTable("auto", {{.name = "n", .type = dtInteger, .sub_type = dstAutoInc}, {.name = "v"}}, {{{}, 1}, {{}, 2}});
  if (SqlTestsRemote()) {
    // The rows above came through the files, not through the server's
    // session: its own insert is what it remembers.
    EXPECT_EQ(Rows("SELECT @@IDENTITY"), (Lines{"0"}));
    Run("INSERT INTO auto (v) VALUES (3)");
    EXPECT_EQ(Rows("SELECT @@IDENTITY"), (Lines{"3"}));
    return;
  }
  EXPECT_EQ(Rows("SELECT @@IDENTITY"), (Lines{"2"}));
}

// ---- two processes running one statement ----

constexpr const char* kChildVariable = "KVDB_SELECT_RESULT_CHILD";

TEST(SelectResultChild, RunsTheStatement) {
  const char* setting = std::getenv(kChildVariable);
  if (!setting) GTEST_SKIP() << "runs only as the child of the two-process test";
  const std::string text = setting;
  const std::string folder = text.substr(0, text.find('|'));
  const std::string private_dir = text.substr(text.find('|') + 1);
  TDataSession session(GetEngine());
  session.SetPrivateDir(private_dir);
  TDataDirectory* directory = session.OpenDirectory("Child", folder);
  {
    TQueryStatement s(directory);
    s.Prepare("SELECT a, COUNT(*) FROM t GROUP BY a");
    s.Execute({}, nullptr, 0, false, nullptr);
    ASSERT_EQ(ResultRows(*s.GetResultCursor()).size(), 4u);
    // Tell the parent which table holds the result, then keep it until told.
    std::ofstream(folder + "/name." + std::to_string(getpid())) << s.GetResultCursor()->GetTableName();
    for (int i = 0; i < 3000 && !std::filesystem::exists(folder + "/release"); ++i) usleep(10000);
  }
}

// A small table probed by a join is read whole at the first probe and kept
// between executions of the prepared statement: every change made between
// two executions, by another session (its own caches and locks, as another
// process has) or through this one, shows in the next answer.
// A prepared statement's result holds its last execution's rows alone, from
// its first run on, for plain, grouped and DISTINCT results.
TEST_F(SelectResultTest, EachExecutionOfAPreparedSelectHoldsOnlyItsOwnRows) {
  CreateTable("g", {{.name = "id"}, {.name = "grp"}, {.name = "v"}},
              {{1, 1, 5}, {2, 1, 7}, {3, 2, 20}, {4, 2, 30}, {5, 3, 4}});
  const struct {
    const char* sql;
    Lines above_zero, above_two, above_nine;
  } cases[] = {
      {"SELECT id, v FROM g WHERE id > ?", {"1|5", "2|7", "3|20", "4|30", "5|4"}, {"3|20", "4|30", "5|4"}, {}},
      {"SELECT grp, SUM(v) FROM g WHERE id > ? GROUP BY grp", {"1|12", "2|50", "3|4"}, {"2|50", "3|4"}, {}},
      {"SELECT COUNT(*), SUM(v) FROM g WHERE id > ?", {"5|66"}, {"3|54"}, {"0|NULL"}},
      {"SELECT DISTINCT grp FROM g WHERE id > ?", {"1", "2", "3"}, {"2", "3"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = NewStatement();
    s->Prepare(c.sql);
    auto answer = [&](int32_t value) {
      s->Execute(IntParams({value}), false, nullptr);
      Lines rows = ResultRows(*s->GetResultCursor());
      std::sort(rows.begin(), rows.end());
      return rows;
    };
    EXPECT_EQ(answer(2), c.above_two);
    EXPECT_EQ(answer(0), c.above_zero);
    EXPECT_EQ(answer(2), c.above_two);
    EXPECT_EQ(answer(9), c.above_nine) << "nothing left of the runs before";
  }
}

// A prepared SELECT run again and again keeps nothing of the runs before,
// whether its result held thousands of rows (index pages on several levels)
// or none: each run gives, in order, what the statement prepared afresh
// with the same bound gives.
TEST_F(SelectResultTest, RunsFromManyRowsToNoneAndBackGiveTheRowsOfAFreshStatement) {
  std::vector<Row> rows;
  for (int32_t id = 1; id <= 3000; ++id) rows.push_back({id, id % 37, "name " + std::to_string((id * 7919) % 3001)});
  CreateTable("many", {{.name = "id"}, {.name = "grp"}, {.name = "s", .type = dtString, .size = 30}}, rows, {},
              nullptr);
  const char* const statements[] = {
      "SELECT id, s FROM many WHERE id > ?",
      "SELECT s, id FROM many WHERE id > ? ORDER BY s DESC",
      "SELECT id, s FROM many WHERE id > ? ORDER BY s TOP 50",
      "SELECT DISTINCT grp FROM many WHERE id > ? ORDER BY grp",
      "SELECT grp, COUNT(*), MIN(s) FROM many WHERE id > ? GROUP BY grp",
      "SELECT COUNT(*), MAX(s) FROM many WHERE id > ?",
  };
  const int32_t bounds[] = {0, 2990, 3000, 0, 1500, 3000, 0};
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    auto prepared = NewStatement();
    prepared->Prepare(sql);
    for (int32_t bound : bounds) {
      SCOPED_TRACE("bound " + std::to_string(bound));
      std::string fresh = sql;
      fresh.replace(fresh.find('?'), 1, std::to_string(bound));
      prepared->Execute(IntParams({bound}), false, nullptr);
      EXPECT_EQ(ResultRows(*prepared->GetResultCursor()), Rows(fresh, false));
    }
  }
}

// A join takes the read locks of all its tables first and looks for a
// crashed writer's journal once after them. A writer of both tables that dies
// at any point of its commit leaves a journal the next execution of a join
// prepared before finds and rolls back: the two tables, always changed
// together, never show one change without the other.
TEST_F(SelectResultTest, APreparedJoinRollsBackAWriterThatDiedInItsCommit) {
  if (SqlTestsRemote()) GTEST_SKIP() << "the writer opens the folder the server keeps its tables in";
  std::vector<Row> rows;
  for (int i = 1; i <= 30; ++i) rows.push_back({i, i});
  const IndexShape by_id{.name = "ById", .fields = {1}};
  CreateTable("left_side", {{.name = "id"}, {.name = "w"}}, rows, {by_id});
  CreateTable("right_side", {{.name = "id"}, {.name = "w"}}, rows, {by_id});
  auto join = NewStatement();
  join->Prepare("SELECT COUNT(*), SUM(l.w), SUM(r.w) FROM left_side l, right_side r WHERE l.id = r.id");
  auto answer = [&] {
    join->Execute({}, nullptr, 0, false, nullptr);
    return ResultRows(*join->GetResultCursor());
  };
  auto state = [](int64_t sum) { return Lines{"30|" + std::to_string(sum) + "|" + std::to_string(sum)}; };
  int64_t sum = 465;
  ASSERT_EQ(answer(), state(sum));
  // The writer adds 1 to every w of both tables in one transaction and is
  // stopped before the given event of its commit; a run with no stop commits.
  auto writer = [&](int64_t stop) {
    pid_t pid = fork();
    if (pid == 0) {
      int status = 0;
      try {
        TDataSession session(GetEngine());
        TDataDirectory* folder = session.OpenDirectory("Writer", dir_.path());
        auto run = [&](const char* sql) {
          TQueryStatement s(folder);
          s.Prepare(sql);
          s.Execute({}, nullptr, 0, false, nullptr);
        };
        run("START TRANSACTION");
        run("UPDATE left_side SET w = w + 1");
        run("UPDATE right_side SET w = w + 1");
        ArmFaultPlan(FaultPlan{.stop_before = stop});
        run("COMMIT");
        DisarmFaultPlan();
      } catch (...) {
        status = 3;
      }
      _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  int stopped = 0;
  for (int64_t stop = 1;; ++stop) {
    ASSERT_LT(stop, 400) << "the commit never ran to its end";
    SCOPED_TRACE("stopped before event " + std::to_string(stop));
    const int status = writer(stop);
    ASSERT_TRUE(status == 0 || status == kFaultStopExitCode) << status;
    const Lines seen = answer();
    if (seen == state(sum + 30)) {
      sum += 30;
    } else {
      EXPECT_EQ(seen, state(sum));
    }
    if (status == 0) break;
    ++stopped;
  }
  EXPECT_GT(stopped, 2);
  EXPECT_EQ(answer(), state(sum));
}

TEST_F(SelectResultTest, PreparedJoinsSeeChangesMadeBetweenExecutions) {
  if (SqlTestsRemote()) GTEST_SKIP() << "the other session opens the folder the server keeps its tables in";
  std::vector<Row> outer_rows, inner_rows;
  for (int i = 1; i <= 40; ++i) {
    outer_rows.push_back({i, (i % 20) + 1});
    inner_rows.push_back({i, i * 10});
  }
  const IndexShape by_id{.name = "ById", .fields = {1}};
  CreateTable("probes", {{.name = "id"}, {.name = "v"}}, outer_rows, {by_id});
  CreateTable("targets", {{.name = "id"}, {.name = "w"}}, inner_rows, {by_id});
  const std::string join = "SELECT COUNT(*), SUM(t.w) FROM probes p, targets t WHERE p.v = t.id AND p.id > 0";
  const std::string point = "SELECT w FROM targets WHERE id = 7";
  auto prepared_join = NewStatement();
  prepared_join->Prepare(join);
  auto prepared_point = NewStatement();
  prepared_point->Prepare(point);
  auto answer = [](TQueryStatement& s) {
    s.Execute({}, nullptr, 0, false, nullptr);
    std::vector<std::string> rows = ResultRows(*s.GetResultCursor());
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  // The join reads each of its small tables whole in one system read under
  // the lock it holds for the execution, not a read per record: after a
  // change, the cursor's repositioning reads one record before that.
  auto join_answer = [&] {
    std::vector<std::pair<const TBufferedFile*, uint64_t>> before;
    for (const auto& t : prepared_join->Query()->SourceTables) {
      if (!t->Cursor || !t->Cursor->GetTable()) continue;
      const TBufferedFile* f = t->Cursor->GetTable()->DataFile();
      before.push_back({f, f->WindowReads()});
    }
    EXPECT_EQ(before.size(), 2u);
    Lines rows = answer(*prepared_join);
    for (const auto& [f, reads] : before) EXPECT_LE(f->WindowReads() - reads, 2u);
    return rows;
  };
  // Each of the ids 1..20 is met by two probes.
  EXPECT_EQ(join_answer(), Lines{"40|4200"});
  EXPECT_EQ(answer(*prepared_point), Lines{"70"});

  TDataSession other_session(GetEngine());
  TDataDirectory* other = other_session.OpenDirectory("Other", dir_.path());
  auto run_other = [&](const std::string& sql) {
    TQueryStatement s(other);
    s.Prepare(sql);
    s.Execute({}, nullptr, 0, false, nullptr);
  };
  const struct {
    const char* what;
    bool here;  // through this session, else through the other one
    std::vector<std::string> sql;
    Lines join_rows;
    Lines point_rows;
  } cases[] = {
      {"a probed row changed elsewhere", false, {"UPDATE targets SET w = 1000 WHERE id = 7"}, {"40|6060"}, {"1000"}},
      {"a probed row deleted elsewhere", false, {"DELETE FROM targets WHERE id = 3"}, {"38|6000"}, {"1000"}},
      {"a row added elsewhere", false, {"INSERT INTO targets VALUES (3, 5)"}, {"40|6010"}, {"1000"}},
      {"a transaction committed elsewhere",
       false,
       {"START TRANSACTION", "UPDATE targets SET w = 0 WHERE id < 10", "UPDATE probes SET v = 7 WHERE id = 1",
        "COMMIT"},
       {"40|3300"},
       {"0"}},
      {"a row changed through this session", true, {"UPDATE targets SET w = 70 WHERE id = 7"}, {"40|3510"}, {"70"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& sql : c.sql) {
      if (c.here)
        Run(sql);
      else
        run_other(sql);
    }
    EXPECT_EQ(join_answer(), c.join_rows);
    EXPECT_EQ(answer(*prepared_point), c.point_rows);
  }
  other_session.CloseDirectory(other);
}

TEST_F(SelectResultTest, TwoProcessesRunningOneStatementGetTwoTables) {
  CreateSample();
  const std::string value = dir_.path() + "|" + private_.path();
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i)
    children.push_back(test::StartChildTest("SelectResultChild.RunsTheStatement", kChildVariable, value));
  std::set<std::string> names;
  for (int i = 0; i < 3000 && names.size() < 2; ++i) {
    names.clear();
    for (pid_t pid : children) {
      std::ifstream in(dir_.path() + "/name." + std::to_string(pid));
      std::string name;
      // Each process keeps its result in its own memory: the names may agree.
      if (in >> name) names.insert(std::to_string(pid) + ":" + name);
    }
    usleep(10000);
  }
  EXPECT_EQ(names.size(), 2u) << "two result tables, one per process";
  std::ofstream(dir_.path() + "/release") << "go";
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Both are gone with their statements.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(private_.path()))
    if (e.path().filename() != "kvdb.lck") left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace kvdb::test

// CREATE TABLE, ALTER TABLE, CREATE and DROP INDEX and the maintenance
// statements through SQL: the stored descriptors equal, byte for byte, those
// of the same structure made through the cursor; ALTER keeps every value it
// does not change and follows a table restructured by someone else after the
// statement was prepared; EXPORT then IMPORT gives the rows back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/table_structure.h"
#include "tests/engine/sql/change/sql_change_fixture.h"

namespace kvdb::test {
namespace {

// Gives the tests two ways to make a table, SQL through the fixture's Run and a TableStructure
// through the cursor, and compares the results in encoded form, so the comparison covers whatever
// a descriptor stores.
class DefinitionTest : public SqlChangeFixture {
 protected:
  // Every stored field and index descriptor of the table, encoded.
  std::vector<std::vector<uint8_t>> Descriptors(const std::string& table) {
    TDataCursor c(ReadFolder());
    c.SetTableName(table);
    c.OpenCursor();
    std::vector<std::vector<uint8_t>> out;
    // Field positions start at 1, index slots at 0. Fields go in by position, so a different
    // column order shows as a difference too.
    for (uint32_t p = 1; p <= c.GetFieldCount(); ++p) {
      std::vector<uint8_t> bytes(FieldDescriptor::kEncodedLength);
      c.GetTableFieldDescriptorByPosition(p)->EncodeTo(bytes.data());
      out.push_back(bytes);
    }
    // Takes all slots, the unused ones included, so an index stored in the wrong slot is caught.
    for (uint8_t slot = 0; slot < kIndexSlotCount; ++slot) {
      std::vector<uint8_t> bytes(IndexDescriptor::kEncodedLength);
      c.GetIndexDef(slot).EncodeTo(bytes.data());
      out.push_back(bytes);
    }
    c.CloseCursor();
    return out;
  }
  // The data file's descriptor area as it is on disk.
  std::string StoredFieldArea(const std::string& table, size_t fields) {
    const std::string path = ReadFolder()->Path() + table + GetEngine()->Settings().TableDataExtension;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that can't be opened reads as empty, and substr throws for a start past the end; two
    // missing files can't pass as equal.
    return bytes.substr(kDataHeaderSize, fields * FieldDescriptor::kEncodedLength);
  }
  // Fills only these five members; the others keep the descriptor's defaults, and callers set what
  // they need through fields.back().
  FieldDescriptor Field(int16_t number, const std::string& name, uint8_t type, uint8_t sub_type = 0,
                        uint16_t size = 0) {
    FieldDescriptor f;
    f.number = number;
    f.name = name;
    f.data_type = type;
    f.sub_type = sub_type;
    f.size = size;
    return f;
  }
  void CreateThroughCursor(const std::string& name, const TableStructure& s) {
    TDataCursor c(ReadFolder());
    c.SetTableName(name);
    c.SetExclusive(true);
    c.CreateTable(s);
  }
  // Leaves out the primary index in slot 0, so a table with one key and one UNIQUE column gives 1.
  uint32_t SecondaryCount(const std::string& table) {
    TDataCursor c(ReadFolder());
    c.SetTableName(table);
    c.OpenCursor();
    const uint32_t n = c.GetSecondaryIndexCount();
    c.CloseCursor();
    return n;
  }
};

TEST_F(DefinitionTest, CreateTableStoresTheCursorsDescriptors) {
  // The column's UNIQUE comes before the PRIMARY KEY: the key still takes
  // slot 0 and the unique column the first secondary slot.
  Run("CREATE TABLE s (id INTEGER NOT NULL, name VARCHAR(20) DESCRIPTION 'Name' UNIQUE DEFAULT 'x' CHARCASE UPPER, "
      "price DECIMAL(10,2) MIN 0 MAX 1000, notes MEMO COMPRESS 6, code CHAR(4), "
      "PRIMARY KEY (id DESC) COMPRESS FULL TEXT INDEX (name, notes) DESCRIPTION 'Stock' USER MAJOR VERSION 3)");

  // Each clause of the statement has its counterpart below: NOT NULL is required = 1, CHARCASE
  // UPPER is char_case = 2, COMPRESS FULL is compression 3. DECIMAL(10,2) leaves only its 2
  // decimals; no member set here takes the 10.
  TableStructure s;
  s.user_major = 3;
  s.description = "Stock";
  s.fields.push_back(Field(1, "id", dtInteger));
  s.fields.back().required = 1;
  s.fields.push_back(Field(2, "name", dtString, 0, 20));
  s.fields.back().description = "Name";
  s.fields.back().default_value = "x";
  s.fields.back().char_case = 2;
  s.fields.push_back(Field(3, "price", dtBcd));
  s.fields.back().decimals = 2;
  s.fields.back().min_value = "0";
  s.fields.back().max_value = "1000";
  s.fields.push_back(Field(4, "notes", dtBlob, dstMemo));
  s.fields.back().blob_compression = 6;
  s.fields.push_back(Field(5, "code", dtString, dstFixedChar, 4));
  s.primary_index.field_count = 1;
  s.primary_index.fields[0] = 1;
  // DESC on the key's one column is expected in two places, the column's own flag and the flag of
  // the whole index.
  s.primary_index.field_descending[0] = 1;
  s.primary_index.descending = 1;
  s.primary_index.compression = 3;
  IndexDescriptor unique;
  // A column-level UNIQUE has no name of its own; its index takes the column's.
  unique.name = "name";
  unique.unique = 1;
  unique.field_count = 1;
  unique.fields[0] = 2;
  s.secondary_indexes.push_back(unique);
  s.text_index = FullTextIndexDescriptor({2, 4});
  CreateThroughCursor("c", s);

  EXPECT_EQ(Descriptors("s"), Descriptors("c"));
  // Descriptors go through the engine's reading and encoding again; the raw bytes also show a
  // difference that reading would smooth over.
  EXPECT_EQ(StoredFieldArea("s", 5), StoredFieldArea("c", 5));
}

TEST_F(DefinitionTest, PrimaryKeyTakesSlotZeroWhereverItIsWritten) {
  Run("CREATE TABLE a (x INTEGER UNIQUE, y INTEGER PRIMARY KEY)");
  Run("INSERT INTO a VALUES (1, 1)");
  Run("INSERT INTO a VALUES (2, 2)");
  // Only y repeats here and only x in the next row, so each failure points at one index: first the
  // key, then the UNIQUE column.
  EXPECT_EQ(ExecuteFailure("INSERT INTO a VALUES (3, 1)").code, KVDB_KEYVIOL);
  EXPECT_EQ(ExecuteFailure("INSERT INTO a VALUES (1, 3)").code, KVDB_KEYVIOL);
  EXPECT_EQ(SecondaryCount("a"), 1u);

  // UNIQUE columns only: the default primary index and two secondary ones.
  Run("CREATE TABLE b (x INTEGER UNIQUE, y INTEGER UNIQUE)");
  EXPECT_EQ(SecondaryCount("b"), 2u);
  TDataCursor c(ReadFolder());
  c.SetTableName("b");
  c.OpenCursor();
  EXPECT_TRUE(c.IsDefaultPrimaryIndex());
  c.CloseCursor();

  SqlFailure twice = PrepareFailure("CREATE TABLE d (x INTEGER PRIMARY KEY, y INTEGER, PRIMARY KEY (y))");
  EXPECT_EQ(twice.code, KVDB_SQLPARSE);
  EXPECT_NE(twice.message.find("Only one PRIMARY KEY"), std::string::npos) << twice.message;
}

TEST_F(DefinitionTest, CreateTableIfNotExistsAndTheTableExistsError) {
  Run("CREATE TABLE t (a INTEGER)");
  Run("INSERT INTO t VALUES (4)");
  // The existing t has column a, not b: the name alone decides, and the statement does nothing and
  // returns 0.
  EXPECT_EQ(Run("CREATE TABLE IF NOT EXISTS t (b INTEGER)"), 0);
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"4"}));
  EXPECT_EQ(ExecuteFailure("CREATE TABLE t (b INTEGER)").code, KVDB_TABLEEXISTS);
}

TEST_F(DefinitionTest, AlterTableMatchesTheCursorAndKeepsValues) {
  // Twins with the same columns and rows: s is altered through SQL, c through the cursor.
  for (const char* name : {"s", "c"}) {
    Run(std::string("CREATE TABLE ") + name + " (a INTEGER, b VARCHAR(10), c INTEGER)");
    Run(std::string("INSERT INTO ") + name + " VALUES (1, 'one', 10)");
    Run(std::string("INSERT INTO ") + name + " VALUES (2, NULL, 20)");
  }
  Run("ALTER TABLE s ADD d INTEGER AT 1, REDEFINE b VARCHAR(20) DEFAULT 'z', REDEFINE c AT 99");

  TableStructure s;
  s.user_major = 1;
  s.last_autoinc = -1;
  // The order in fields gives the new positions, the number tells which old column the values come
  // from. The added d gets the unused number 4 and so starts as NULL, while a, b and c keep 1, 2
  // and 3.
  s.fields.push_back(Field(4, "d", dtInteger));
  s.fields.push_back(Field(1, "a", dtInteger));
  s.fields.push_back(Field(2, "b", dtString, 0, 20));
  s.fields.back().default_value = "z";
  s.fields.push_back(Field(3, "c", dtInteger));
  TDataCursor c(ReadFolder());
  c.SetTableName("c");
  c.SetExclusive(true);
  c.AlterTable(s, {.no_backup = true});

  EXPECT_EQ(Descriptors("s"), Descriptors("c"));
  // The new DEFAULT 'z' doesn't touch rows that exist: b stays NULL in the second one.
  EXPECT_EQ(Rows("s"), (std::vector<std::string>{"NULL|1|one|10", "NULL|2|NULL|20"}));
  EXPECT_EQ(Rows("c"), Rows("s"));

  Run("ALTER TABLE s DROP a, REDEFINE d dd INTEGER");
  EXPECT_EQ(Rows("s"), (std::vector<std::string>{"NULL|one|10", "NULL|NULL|20"}));
  EXPECT_EQ(Descriptors("s")[0][2 + 1], 'd');  // name "dd" (length byte, then the text)
}

TEST_F(DefinitionTest, AlterActionsAndTheirErrors) {
  Run("CREATE TABLE t (a INTEGER, b INTEGER PRIMARY KEY)");
  Run("INSERT INTO t VALUES (1, 1)");
  // Column-level keys in ALTER add their index.
  Run("ALTER TABLE t ADD c INTEGER UNIQUE");
  EXPECT_EQ(SecondaryCount("t"), 1u);
  Run("UPDATE t SET c = 5");
  Run("INSERT INTO t VALUES (2, 2, 6)");
  EXPECT_EQ(ExecuteFailure("INSERT INTO t VALUES (3, 3, 5)").code, KVDB_KEYVIOL);

  auto s = NewStatement();
  s->Prepare("ALTER TABLE t ADD IF NOT EXISTS a INTEGER");
  // The model is kept where the statement runs.
  if (!s->IsRemote()) EXPECT_FALSE(s->Query()->AlterNeeded);

  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"ALTER TABLE t ADD a INTEGER", "Duplicate a column not allowed"},
      {"ALTER TABLE t ADD PRIMARY KEY (a)", "Cannot REDEFINE an existing primary index using the ADD keyword"},
      {"ALTER TABLE t DROP zz", "Expected column name"},
      {"ALTER TABLE t REDEFINE zz INTEGER", "Expected column name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // These errors come at preparation, when the names are looked up in the table's present
    // columns.
    SqlFailure f = PrepareFailure(c.sql);
    EXPECT_EQ(f.code, KVDB_SQLPARSE);
    EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
  }
  EXPECT_EQ(Run("ALTER TABLE t DROP IF EXISTS zz"), 0);
  // ADD PRIMARY KEY alone was refused above; it passes here because DROP comes first in the same
  // statement.
  Run("ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (a)");
  EXPECT_EQ(ExecuteFailure("INSERT INTO t VALUES (1, 9, 9)").code, KVDB_KEYVIOL);
}

// Another session restructures the table between preparation and execution:
// the statement works on the structure as it is then, by name, never on
// field numbers that now name other fields.
TEST_F(DefinitionTest, AlterAndCreateIndexFollowAStructureChangedSincePreparation) {
  Run("CREATE TABLE t (a INTEGER, b VARCHAR(5), c INTEGER)");
  Run("INSERT INTO t VALUES (1, 'x', 3)");
  auto alter = NewStatement();
  alter->Prepare("ALTER TABLE t DROP b");
  auto index = NewStatement();
  index->Prepare("CREATE INDEX byc ON t (c)");
  Run("ALTER TABLE t ADD n INTEGER AT 1, DROP a");
  Run("UPDATE t SET n = 7");
  alter->Execute({}, nullptr, 0, false, nullptr);
  index->Execute({}, nullptr, 0, false, nullptr);
  // Had the DROP written back the structure seen at preparation, a would be here again and n gone.
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"7|3"}));
  TDataCursor c(ReadFolder());
  c.SetTableName("t");
  c.OpenCursor();
  ASSERT_EQ(c.GetSecondaryIndexCount(), 1u);
  // Compared with a fresh lookup by name and not with a constant, since restructuring may change
  // which number c has.
  EXPECT_EQ(c.GetIndexDef(1).fields[0], c.FindFieldDescriptor("c").number);
  c.CloseCursor();
}

TEST_F(DefinitionTest, IndexStatements) {
  Run("CREATE TABLE t (a INTEGER, b INTEGER)");
  Run("INSERT INTO t VALUES (1, 1)");
  Run("INSERT INTO t VALUES (1, 2)");
  Run("CREATE INDEX i ON t (a)");
  EXPECT_EQ(Run("CREATE INDEX IF NOT EXISTS I ON t (b)"), 0);
  EXPECT_EQ(SecondaryCount("t"), 1u);

  // A duplicate of a new unique index goes to the data-lost callback.
  auto s = NewStatement();
  s->Prepare("CREATE UNIQUE INDEX u ON t (a)");
  int asked = 0;
  s->SetDataLostCallback(nullptr, [&](void*, uint8_t cause, std::string_view, bool& go_on, bool&) {
    ++asked;
    EXPECT_EQ(cause, dlKeyViolation);
    go_on = true;
  });
  s->Execute({}, nullptr, 0, false, nullptr);
  EXPECT_GE(asked, 1);

  Run("DROP INDEX t.i");
  EXPECT_EQ(Run("DROP INDEX IF EXISTS t.i"), 0);
  EXPECT_EQ(ExecuteFailure("DROP INDEX t.i").code, KVDB_INVALIDINDEXNAME);
  // The table was made with no key, so there is no PRIMARY to drop and IF EXISTS turns that into
  // 0.
  EXPECT_EQ(Run("DROP INDEX IF EXISTS t.PRIMARY"), 0);
}

TEST_F(DefinitionTest, TableStatements) {
  Run("CREATE TABLE t (a INTEGER)");
  for (int i = 0; i < 12; ++i) Run("INSERT INTO t VALUES (" + std::to_string(i) + ")");
  // OPTIMIZE and EMPTY return the number of rows they handled, VERIFY and REPAIR return 0 here.
  // The second OPTIMIZE giving 0 shows that EMPTY left nothing behind.
  EXPECT_EQ(Run("OPTIMIZE TABLE t"), 12);
  EXPECT_EQ(Run("VERIFY TABLE t"), 0);
  EXPECT_EQ(Run("REPAIR TABLE t FORCEINDEXREBUILD"), 0);
  EXPECT_EQ(Run("EMPTY TABLE t"), 12);
  EXPECT_EQ(Run("OPTIMIZE TABLE t"), 0);
  EXPECT_EQ(Run("EMPTY TABLE IF EXISTS x"), 0);
  EXPECT_EQ(Run("DROP TABLE IF EXISTS x"), 0);
  EXPECT_EQ(ExecuteFailure("EMPTY TABLE x").code, KVDB_OSENOENT);
  Run("RENAME TABLE t TO u");
  EXPECT_FALSE(folder_->TableExists("t"));
  EXPECT_TRUE(folder_->TableExists("u"));
  Run("DROP TABLE u");
  EXPECT_FALSE(folder_->TableExists("u"));
}

TEST_F(DefinitionTest, ExportThenImportGivesTheRowsBack) {
  // Both tables share this list, with memo last; the check below relies on that when it replaces
  // the text after the final bar.
  const std::string columns =
      "(s SMALLINT, w WORD, i INTEGER, l LARGEINT, d DECIMAL(10,2), f FLOAT, m MONEY, c CHAR(5), v VARCHAR(10), "
      "dt DATE, tm TIME, ts TIMESTAMP, b BOOLEAN, memo MEMO)";
  Run("CREATE TABLE t " + columns);
  Run("CREATE TABLE u " + columns);
  // The value a,"b holds both the separator and the quote, so the file is only readable if the
  // field is quoted and its quote doubled.
  Run("INSERT INTO t VALUES (-3, 65000, -123456, 9000000000, 12.25, 0.5, 7.75, 'ab', 'a,\"b', "
      "'2021-03-04', '13:14:15', '2021-03-04 05:06:07', TRUE, 'memo text')");
  // NULL in all fourteen columns has to survive the text file as NULL, not as 0 or an empty
  // string.
  Run("INSERT INTO t VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  const std::string file = dir_.path() + "/t.txt";
  EXPECT_EQ(Run("EXPORT TABLE t TO \"" + file + "\" WITH HEADERS"), 2);
  EXPECT_EQ(Run("IMPORT TABLE u FROM \"" + file + "\" WITH HEADERS"), 2);
  std::vector<std::string> want = Rows("t");
  // The memo comes back empty.
  want[0].replace(want[0].rfind('|') + 1, std::string::npos, "blob:");
  EXPECT_EQ(Rows("u"), want);

  // Named columns in their order; an unknown one is the field-not-found error.
  EXPECT_EQ(Run("EXPORT TABLE t TO \"" + file + "\" COLUMNS (v, i)"), 2);
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  // getline stops at the line feed and can leave a carriage return, which is cut off before
  // comparing.
  EXPECT_EQ(first.substr(0, first.find_last_not_of("\r") + 1), "\"a,\"\"b\",-123456");
  EXPECT_EQ(ExecuteFailure("EXPORT TABLE t TO \"" + file + "\" COLUMNS (zz)").code, KVDB_OUTOFRANGE);
}

}  // namespace
}  // namespace kvdb::test

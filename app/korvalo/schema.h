// The inventory database's schema: the fourteen tables with their field and
// index definitions, bringing a stored table to them, and the item list
// query's text.
//
// A table is created from its definitions when it is missing. An existing
// table is restructured only when its stored structure differs from them, and
// then to the definitions followed by every stored column the definitions do
// not name: a database written by a newer build keeps its extra columns, and
// opening a database never drops stored data. Stored columns are matched to
// the definitions by name, so a table that lacks a column gains it empty
// while every other column keeps its values.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db_common.h"

namespace kvdb {
class TKVDBTable;
}

namespace korvalo {

struct FieldDefinition {
  std::string name;
  kvdb::db::TFieldType type;
  int size = 0;
  bool required = false;
};

struct IndexDefinition {
  std::string name;  // empty for the primary index
  std::string fields;
  kvdb::db::TIndexOptions options = 0;
};

struct TableDefinition {
  std::string name;
  std::vector<FieldDefinition> fields;
  std::vector<IndexDefinition> indexes;  // none: the engine's default primary index
  // False for UDF: the options dialog adds the user's own columns to it, so
  // it is only created when missing.
  bool restructure = true;
};

// The fourteen tables in their order of creation: ITEM, WARRANTY, LOCATION,
// IMAGES, REPAIRLOG, APPRAISAL, CATEGORY, PURCHASEFROM, STATUS, CONDITION,
// PURCHASEMETHOD, UDF, USER, ATTACHMENT.
const std::vector<TableDefinition>& SchemaTables();
// The table of that name (without regard to case); null when none.
const TableDefinition* FindTableDefinition(std::string_view name);

// What EnsureTable did.
enum class EnsureAction { Created, Unchanged, Restructured };

// Fills `table`'s FieldDefs and IndexDefs from `table_def`.
void DefineTable(const TableDefinition& table_def, kvdb::TKVDBTable& table);

// True when the table (closed, DatabaseName and TableName set) stores the
// definitions of `table_def` in their order as its first columns, and every
// defined index; stored columns and indexes beyond them are allowed.
bool StructureMatches(kvdb::TKVDBTable& table, const TableDefinition& table_def);

// Creates the table `table_def.name` on the database `database_name` of the
// session `session_name` when it is missing; otherwise, when
// `table_def.restructure` is set and the stored structure differs, restructures
// it (exclusively) keeping every stored column. Errors raise.
EnsureAction EnsureTable(const TableDefinition& table_def, const std::string& database_name,
                         const std::string& session_name);

// The item list query: one row per item with its lookup texts and every
// column of UDF. It leaves out the pictures: the preview reads the current
// item's picture itself (Tdm::ReadItemPicture), so a refresh copies no BLOB.
std::string ItemListSql();

}  // namespace korvalo

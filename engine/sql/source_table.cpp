// Source tables and joins: naming, the join tree, and freeing in the order
// the cursor and folder expect (joins and their filters before the cursor,
// the cursor before the folder reference).
#include "engine/sql/source_table.h"

#include "engine/core/data_engine.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/sql/data_query.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace kvdb {

// Binds each table a statement names to a database and cursor, and links the tables through joins
// held by their outer table. SetTableName settles the names, Open turns them into a directory
// reference and an open cursor, and AllocRecordBuffer then sizes the row buffer from that cursor.
// AddJoin gathers the joins and PropagateLevels numbers the tables along them. Joins point at
// their targets without owning them, so the order in which tables are freed matters.
TJoin::TJoin(TSourceTable* source, TSourceTable* target, TExpToken* condition, uint8_t join_type)
    : Source(source), JoinType(join_type), Target(target), Condition(condition) {}

TJoin::~TJoin() {
  // Target is read only while a filter is set, so a join whose target may be freed first must have
  // lost its filter by then. An exception must not leave a destructor.
  if (Filter && Target && Target->Cursor) {
    try {
      Target->Cursor->DropFilter(Filter);
    } catch (...) {
      // The cursor goes with its table; a failed drop leaves nothing to undo.
    }
  }
  Filter = nullptr;
  FreeExpression(Condition);
}

void TJoin::AddCondition(uint8_t join_type, TExpToken* condition) {
  if (!condition) return;
  JoinType = join_type;
  AppendAndCondition(Condition, condition);
}

TSourceTable::TSourceTable(TDataQuery* query) : Query(query) {}

TSourceTable::~TSourceTable() {
  FreeExpression(Condition);
  // Not ClearJoins: the targets may be gone already.
  while (!Joins.empty()) Joins.pop_back();  // last first
  RecordBuffer.clear();
  if (Cursor) {
    try {
      Cursor->CloseCursor();
    } catch (...) {
      // Freeing goes on: the cursor's own destructor releases what is left.
    }
    // Reset here because members are destroyed only after this body, when the directory the cursor
    // was built on would already be closed.
    Cursor.reset();
  }
  if (Database) {
    if (TDataSession* session = Database->Session()) session->CloseDirectory(Database);
    Database = nullptr;
  }
}

void TSourceTable::SetTableName(std::string_view name) {
  if (Cursor && Cursor->IsOpen()) return;
  std::string normal = NormalizePathDelimiters(name);
  if (normal == TableName) return;
  const std::string& ext = GetEngine()->Settings().TableDataExtension;
  TDataDirectory* directory = Query ? Query->GetDirectory() : nullptr;
  TDataSession* session = directory ? directory->Session() : nullptr;
  bool server = session && session->IsServerSession();
  if (IsDirectoryName(normal)) {
    TableName = ExtractTableName(normal, ext);
    size_t delim = normal.find_last_of("/:");
    // The delimiter stays in the folder: "sub/orders" has delim 3 and gives "sub/". With no
    // delimiter the folder is empty.
    std::string folder = normal.substr(0, delim == std::string::npos ? 0 : delim + 1);
    if (server) {
      DatabaseName = TrimDelimiters(folder);
    } else if (IsMemoryDatabase(folder)) {
      DatabaseName = "Memory";
    } else {
      DatabaseName = ExcludeTrailingDelimiter(folder);
    }
  } else {
    TableName = StripFileExt(normal, ext);
    if (!directory) {
      DatabaseName.clear();
    } else if (server) {
      DatabaseName = directory->DatabaseName();
    } else if (directory->IsMemory()) {
      DatabaseName = "Memory";
    } else {
      DatabaseName = ExcludeTrailingDelimiter(directory->Path());
    }
  }
  // Only an empty correlation name is filled, so naming the table again keeps the earlier one.
  if (CorrelationName.empty()) CorrelationName = StripFileExt(TableName, ext);
}

void TSourceTable::SetCorrelationName(std::string_view name) {
  if (Cursor && Cursor->IsOpen()) return;
  if (CorrelationName != name) CorrelationName.assign(name);
}

void TSourceTable::Open(bool writable) {
  TDataDirectory* own = Query ? Query->GetDirectory() : nullptr;
  TDataSession* session = own ? own->Session() : nullptr;
  if (!session) return;
  const bool keep = own->KeepTablesOpen();
  // A directory from an earlier call is kept: the destructor closes one reference only.
  if (!Database) {
    if (session->IsServerSession()) {
      std::string path = session->ResolveDatabasePath(DatabaseName);
      Database = session->OpenDirectory(DatabaseName, path, true, false, keep);
      // Database is already set here, so if this check raises, the destructor still releases the
      // reference.
      session->CheckDatabaseRight(DatabaseName, 0);
    } else if (IsMemoryDatabase(DatabaseName)) {
      Database = session->OpenDirectory("Memory", session->ResolveDatabasePath("Memory"), false, false, keep);
    } else {
      Database = session->OpenDirectory("", DatabaseName, false, false, keep);
    }
  }
  Cursor = std::make_unique<TDataCursor>(Database);
  Cursor->SetTableName(TableName);
  Cursor->SetReadOnly(!writable);
  Cursor->SetExclusive(Exclusive);
  Cursor->SetSqlSource(true);
  Cursor->OpenCursor();
  // The old buffer may have another cursor's record size; AllocRecordBuffer has to run again
  // before rows are read.
  RecordBuffer.clear();
}

void TSourceTable::AllocRecordBuffer() {
  RecordBuffer.clear();
  if (Cursor) RecordBuffer.assign(Cursor->GetRecordSize(), 0);
}

int32_t TSourceTable::GetFieldNumber(std::string_view name) const {
  return Cursor ? Cursor->GetTableFieldNumber(name) : 0;
}

void TSourceTable::GetFirstField(int32_t& number, std::string& name) const {
  number = 0;
  name.clear();
  if (!Cursor || Cursor->GetFieldCount() == 0) return;
  const FieldDescriptor* f = Cursor->GetTableFieldDescriptorByPosition(1);
  if (!f) return;
  // The lookup goes by position, but the field's own number is reported, as the two may differ.
  number = f->number;
  name = f->name;
}

void TSourceTable::AddJoin(uint8_t join_type, TExpToken* condition, TSourceTable* target) {
  for (auto& join : Joins) {
    // A cartesian join is upgraded in place: jtCartesian followed by jtInner with a condition
    // leaves one inner join. jtInner followed by jtLeftOuter to the same target leaves two joins.
    if (join->Target == target && (join->JoinType == join_type || join->JoinType == jtCartesian)) {
      // Set here as well because AddCondition leaves the type alone when the condition is nil.
      join->JoinType = join_type;
      join->AddCondition(join_type, condition);
      return;
    }
  }
  Joins.push_back(std::make_unique<TJoin>(this, target, condition, join_type));
}

bool TSourceTable::HasJoin(uint8_t join_type, const TSourceTable* target) const {
  for (const auto& join : Joins) {
    if (join->JoinType == join_type && join->Target == target) return true;
  }
  return false;
}

void TSourceTable::PropagateLevels() {
  // The join tree is a tree over at most the statement's tables; walk it
  // without recursion all the same.
  std::vector<TSourceTable*> work{this};
  // Bounds the walk at 65536 tables, so even joins that form a cycle come to an end.
  size_t guard = 0;
  while (!work.empty() && guard++ < 65536) {
    TSourceTable* t = work.back();
    work.pop_back();
    for (auto& join : t->Joins) {
      if (join->JoinType == jtCartesian || !join->Target) continue;
      // This table's own Level must be set beforehand: from a driver at 1, its targets get 2 and
      // theirs 3. Targets of cartesian joins keep the level they had.
      join->Target->Level = uint16_t(t->Level + 1);
      work.push_back(join->Target);
    }
  }
}

void TSourceTable::ClearJoins() {
  while (!Joins.empty()) {  // last first
    TJoin* join = Joins.back().get();
    // The target may have been entered through another join since, so Inbound is cleared only if
    // it is this one. This reads the target, which must still exist.
    if (join->Target && join->Target->Inbound == join) join->Target->Inbound = nullptr;
    Joins.pop_back();
  }
}

}  // namespace kvdb

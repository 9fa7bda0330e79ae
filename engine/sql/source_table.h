// The tables an SQL statement names, and the joins between them.
//
// A TSourceTable is one table of a FROM list, of a JOIN, or the target of
// INSERT, UPDATE and DELETE: which database and table it names, the
// correlation name the statement uses for it, and, once preparation has
// opened it, its cursor and current row. A TJoin leads from one source table
// (the outer side) to another (the inner side); the joins of a statement form
// a tree rooted at the driver, the first source table. A TJoinExpression is
// a JOIN ... ON clause as the parser left it, before preparation turns it
// into a TJoin.
//
// Ownership: a query owns its source tables and join expressions; a source
// table owns its joins, cursor, record buffer and Condition; a join owns its
// Condition.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/exp_token.h"

namespace kvdb {

class TDataQuery;
class TDataCursor;
class TDataDirectory;
class TFilter;
class TSourceTable;

// Join type of a TJoin or TJoinExpression. Right outer joins exist only
// between parsing and preparation, which turns each into a left outer join
// in the other direction.
enum SqlJoinType : uint8_t {
  jtCartesian = 0,
  jtInner = 1,
  jtLeftOuter = 2,
  jtRightOuter = 3,
};

class TJoin {
 public:
  // Takes ownership of the condition.
  TJoin(TSourceTable* source, TSourceTable* target, TExpToken* condition, uint8_t join_type);
  ~TJoin();
  TJoin(const TJoin&) = delete;
  TJoin& operator=(const TJoin&) = delete;

  TSourceTable* Source;    // outer side; holds this join in its Joins
  uint8_t JoinType;
  TSourceTable* Target;    // inner side
  TExpToken* Condition;    // owned; nil for a cartesian join
  TFilter* Filter = nullptr;  // the condition as a filter on the target's cursor
  uint8_t ConditionLevel = 0;
  bool TargetConditionExplained = false;

  // A non-nil condition sets the type and is ANDed to the join's condition
  // (ownership passes); nil changes nothing.
  void AddCondition(uint8_t join_type, TExpToken* condition);
};

class TSourceTable {
 public:
  explicit TSourceTable(TDataQuery* query);
  ~TSourceTable();
  TSourceTable(const TSourceTable&) = delete;
  TSourceTable& operator=(const TSourceTable&) = delete;

  TDataQuery* Query;
  TDataDirectory* Database = nullptr;  // one reference, released at destruction
  std::unique_ptr<TDataCursor> Cursor;
  uint16_t Level = 0;     // position in the join order, 1 for the driver
  int16_t Position = 0;   // order in which the table was written, from 1
  std::string DatabaseName;
  std::string TableName;  // without folder and data-file extension
  std::string CorrelationName;
  bool Exclusive = false;
  std::vector<uint8_t> RecordBuffer;  // its size is the record buffer size
  std::vector<std::unique_ptr<TJoin>> Joins;
  bool AtBeginning = false;
  bool AtEnd = false;
  TExpToken* Condition = nullptr;  // owned; per-row condition of this table
  int32_t Line = 0;
  int32_t Column = 0;

  uint16_t RecordBufferSize() const { return uint16_t(RecordBuffer.size()); }

  // Splits a possibly folder-qualified name into DatabaseName and TableName
  // (a "\" or "/" path, "\Memory\name" for the in-memory database); without a
  // folder the statement's database is meant. The correlation name defaults
  // to the table name. Does nothing while the cursor is open.
  void SetTableName(std::string_view name);
  void SetCorrelationName(std::string_view name);

  // Opens the database (by name on a server session, after its read right
  // is checked) and the cursor, read-only unless writable, exclusive when
  // EXCLUSIVE was written, marked as an SQL source. Errors propagate.
  void Open(bool writable);
  // A zero-filled buffer of the cursor's record size.
  void AllocRecordBuffer();
  void FreeRecordBuffer() { RecordBuffer.clear(); }
  // The table's field number of a column ("RecordID" and "RecordHash"
  // included); 0 for none.
  int32_t GetFieldNumber(std::string_view name) const;
  // Number and name of the first stored field (COUNT(*) binds to it).
  void GetFirstField(int32_t& number, std::string& name) const;

  // Join tree.
  void AddJoin(uint8_t join_type, TExpToken* condition, TSourceTable* target);
  bool HasJoin(uint8_t join_type, const TSourceTable* target) const;
  void PropagateLevels();
  void ClearJoins();
};

// JOIN ... ON as parsed. It holds the ON condition until preparation takes
// it for the TJoin it builds (TakeExpression); a statement that is never
// prepared frees it here.
class TJoinExpression {
 public:
  TJoinExpression(TDataQuery* query, TSourceTable* table, TExpToken* expression, uint8_t join_type)
      : Query(query), JoinType(join_type), Table(table), Expression(expression) {}
  ~TJoinExpression() { FreeExpression(Expression); }
  TJoinExpression(const TJoinExpression&) = delete;
  TJoinExpression& operator=(const TJoinExpression&) = delete;

  TExpToken* TakeExpression() {
    TExpToken* e = Expression;
    Expression = nullptr;
    return e;
  }

  TDataQuery* Query;
  uint8_t JoinType;
  TSourceTable* Table;     // the table named after JOIN
  TExpToken* Expression;   // the ON condition
};

}  // namespace kvdb

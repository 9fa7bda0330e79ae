// Preparation of the statements that change data: the table being changed
// is opened writable as the first source table, the target columns are bound
// to its fields ("*" expanded), and every value is checked against its
// column. UPDATE and DELETE also get their WHERE clause verified against the
// source tables. The table statements of maintenance only have their table
// located here.
#include <algorithm>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/parser.h"
#include "engine/expr/verifier.h"
#include "engine/sql/change_internal.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace kvdb {

namespace change_internal {

// Closing the old result comes before the session test, so a query without a directory or session
// returns with that result closed and no new cursor set here.
void OpenTargetTable(TDataQuery& q) {
  q.CloseResult();
  TDataDirectory* own = q.GetDirectory();
  TDataSession* session = own ? own->Session() : nullptr;
  if (!session) return;
  // The source table's rules split a folder-qualified name the same way.
  TSourceTable names(&q);
  names.SetTableName(q.TargetTable);
  const bool keep = own->KeepTablesOpen();
  // Only the server branch resolves the database name to a path and checks the right. The
  // in-memory database is opened under the fixed name "Memory", and otherwise the name itself goes
  // in as the path with an empty database name.
  if (session->IsServerSession()) {
    std::string path = session->ResolveDatabasePath(names.DatabaseName);
    q.ResultDatabase = session->OpenDirectory(names.DatabaseName, path, true, false, keep);
    q.CheckRight(q.ResultDatabase);
  } else if (IsMemoryDatabase(names.DatabaseName)) {
    q.ResultDatabase = session->OpenDirectory("Memory", session->ResolveDatabasePath("Memory"), false, false, keep);
  } else {
    q.ResultDatabase = session->OpenDirectory("", names.DatabaseName, false, false, keep);
  }
  q.ResultCursor = new TDataCursor(q.ResultDatabase);
  q.ResultCursor->SetTableName(names.TableName);
}

}  // namespace change_internal

using namespace change_internal;

// Sends each kind to its own preparation. The kinds grouped at the end need nothing more than
// their table located, and a kind not listed returns with nothing done.
void TDataQuery::PrepareChangeStatement() {
  switch (Kind) {
    case skInsert: return PrepareInsert();
    case skUpdate: return PrepareUpdate();
    case skDelete: return PrepareDelete();
    case skCreateTable: return PrepareCreateTable();
    case skAlterTable: return PrepareAlterTable();
    case skCreateIndex: return PrepareCreateIndex();
    case skEmptyTable:
    case skOptimizeTable:
    case skExportTable:
    case skImportTable:
    case skVerifyTable:
    case skRepairTable:
    case skUpgradeTable:
    case skDropTable:
    case skRenameTable:
    case skDropIndex: return PrepareTableStatement();
    default: return;
  }
}

void TDataQuery::PrepareTableStatement() { OpenTargetTable(*this); }

namespace {

// InsertValues and InsertSelect build the new row in the first table's buffer and allocate it
// themselves only when it is still empty.
void AllocBuffers(TDataQuery& q) {
  for (auto& t : q.SourceTables) t->AllocRecordBuffer();
}

// The target column U takes its name, number and value shape from the field.
void TakeField(TUpdateField& u, TSourceTable& table, const FieldDescriptor& f) {
  u.SourceTable = &table;
  u.Name = f.name;
  // Stored unsigned: for a column given by name, BindUpdateColumns turns away 0 and negative
  // numbers before it calls this.
  u.FieldNumber = uint16_t(f.number);
  u.ValueType = f.data_type;
  u.ValueSubType = f.sub_type;
  u.ValueSize = f.physical_size;
  u.ValueScale = f.physical_decimals;
  // The token repeats the field's shape because VerifyUpdateValues checks a value against the
  // token, while AssignValue works from the target's own ValueType and FieldNumber.
  if (u.Column) {
    u.Column->Name = f.name;
    u.Column->FieldNo = f.number;
    u.Column->TableName = table.CorrelationName;
    u.Column->DataType = f.data_type;
    u.Column->SubType = f.sub_type;
    u.Column->SetValueSize(f.physical_size);
    u.Column->Scale = f.physical_decimals;
    u.Column->Source = &table;
  }
}

}  // namespace

void TDataQuery::PrepareInsert() {
  // The tables may be open already, since PrepareChangeSubQueries opens them too.
  if (!FirstSourceTable() || !FirstSourceTable()->Cursor) OpenSourceTables();
  AllocBuffers(*this);
  if (TSourceTable* t = FirstSourceTable()) CheckRight(t->Database);
  // The order matters: BindUpdateColumns compares the number of targets with the number of values,
  // so the values of an INSERT ... SELECT must exist by then, and VerifyUpdateValues needs both
  // lists bound.
  if (!SubQueries.empty() && SubQueries.front()->SubQueryRole == sqrInsertSelect) BindInsertSelectValues();
  BindUpdateColumns(true);
  VerifyUpdateValues();
  OpenIdentityTables();
}

// Builds a new target list in the written order and swaps it in at the end, so that target i
// belongs to value i everywhere later. With "*" allowed, a table of a, a hidden h, a computed k
// and b yields the targets a and b and so needs two values.
void TDataQuery::BindUpdateColumns(bool star_allowed) {
  TExpressionVerifier& v = Verifier();
  TSourceTable* first = FirstSourceTable();
  std::vector<std::unique_ptr<TUpdateField>> bound;
  bound.reserve(UpdateFields.size());
  for (auto& owned : UpdateFields) {
    TUpdateField& u = *owned;
    // Errors point at the column's token, at the first table when there is no token, and at 0 when
    // there is neither.
    const int32_t line = u.Column ? u.Column->Line : (first ? first->Line : 0);
    const int32_t column = u.Column ? u.Column->Column : (first ? first->Column : 0);
    if (u.Name == "*") {
      int32_t ignored = 0;
      TSourceTable* table = FindColumnTable(u.TableQualifier, "*", ignored, false);
      if (!star_allowed || !table) {
        if (u.Column) v.RaiseExpectedKind(*u.Column, {ekColumn});
        v.RaiseErrorAt(line, column, "Expected column name");
      }
      if (table != first)
        v.RaiseErrorAt(line, column, "Only columns from the table being updated can be assigned a value");
      // One target per visible stored field; binding goes on after the
      // columns really bound (hidden fields take no value).
      TDataCursor& c = *table->Cursor;
      // Positions count from 1 and only set the order of the targets; what TakeField stores, and
      // the runs write by, is the field's number.
      for (uint32_t p = 1; p <= c.GetFieldCount(); ++p) {
        const FieldDescriptor* f = c.GetTableFieldDescriptorByPosition(p);
        if (!f || f->IsHidden() || f->computed) continue;
        auto expanded = std::make_unique<TUpdateField>(this);
        expanded->TableQualifier = table->CorrelationName;
        expanded->Column = new TExpToken();
        expanded->Column->Kind = ekColumn;
        expanded->Column->Line = line;
        expanded->Column->Column = column;
        TakeField(*expanded, *table, *f);
        expanded->SourceText = f->name;
        bound.push_back(std::move(expanded));
      }
      continue;
    }
    int32_t field_no = 0;
    TSourceTable* table = FindColumnTable(u.TableQualifier, u.Name, field_no, false);
    if (!table || field_no == 0) v.RaiseExpectedKind(*u.Column, {ekColumn});
    // The runs write through the first table's cursor and record buffer alone, so a joined table
    // can be read but not assigned to.
    if (table != first)
      v.RaiseErrorAtNode(*u.Column, "Only columns from the table being updated can be assigned a value");
    const FieldDescriptor* f = table->Cursor->GetTableFieldDescriptor(field_no);
    // A negative number passes the test for 0 above and is caught here.
    if (!f || field_no < 0) v.RaiseExpectedKind(*u.Column, {ekColumn});
    TakeField(u, *table, *f);
    bound.push_back(std::move(owned));
  }
  UpdateFields = std::move(bound);
  if (UpdateFields.size() != UpdateValues.size()) {
    // Picks the column to blame. With 3 columns and 2 values it is index 2, the first column
    // without a value; with 2 columns and 3 values it is index 1, the last column. For an empty
    // column list the subtraction wraps, which is why that case is reported before the index is
    // used.
    const size_t at = UpdateFields.size() > UpdateValues.size() ? UpdateValues.size() : UpdateFields.size() - 1;
    if (UpdateFields.empty())
      v.RaiseErrorAt(first ? first->Line : 0, first ? first->Column : 0,
                     "The number of columns must match match the number of values");
    v.RaiseErrorAtNode(*UpdateFields[at]->Column, "The number of columns must match match the number of values");
  }
  HasBlobColumns =
      std::any_of(UpdateFields.begin(), UpdateFields.end(), [](const auto& u) { return u->ValueType == dtBlob; });
}

// Runs at preparation and again from RunChangeKind before an INSERT or UPDATE with parameters, so
// it has to work on expressions it has already verified.
void TDataQuery::VerifyUpdateValues() {
  TExpressionVerifier& v = Verifier();
  const bool insert_select =
      Kind == skInsert && !SubQueries.empty() && SubQueries.front()->SubQueryRole == sqrInsertSelect;
  TSourceColumns columns(this);
  for (size_t i = 0; i < UpdateValues.size() && i < UpdateFields.size(); ++i) {
    TUpdateValue& value = *UpdateValues[i];
    TUpdateField& u = *UpdateFields[i];
    if (!value.Expression) continue;
    // The values of an INSERT ... SELECT already carry their types from the SELECT, so only their
    // match with the target column is checked below.
    if (!insert_select) {
      // An UPDATE value may read columns, as in SET a = a + 1. A VALUES list has no row to read
      // from, and InsertValues evaluates it without a column source.
      v.SetColumnResolver(Kind == skUpdate ? &columns : nullptr);
      try {
        v.Verify(*value.Expression, false, true);
      } catch (...) {
        // The resolver is local to this call, so the verifier must let go of it on the failing
        // path as well.
        v.SetColumnResolver(nullptr);
        throw;
      }
      v.SetColumnResolver(nullptr);
    }
    // A BLOB value written into a BLOB column is an assignment; the
    // comparison rule (a BLOB compares with NULL only) does not apply.
    if (u.Column && u.Column->DataType == dtBlob && value.Expression->DataType == dtBlob) continue;
    if (u.Column) {
      // Coercion goes first, so that the compatibility check judges the constant in its final
      // form.
      v.CoerceDateTimeConstant(*u.Column, *value.Expression);
      v.CheckCompatibleOperand(*u.Column, *value.Expression, true);
    }
  }
}

void TDataQuery::BindInsertSelectValues() {
  TDataQuery& s = *SubQueries.front();
  // Preparing again starts from an empty list instead of adding the values a second time.
  UpdateValues.clear();
  for (const auto& r : s.ResultFields) {
    // Hidden aggregates are no columns of the SELECT list; counting them would break the match
    // with the target columns.
    if (r->HiddenAggregate) continue;
    auto value = std::make_unique<TUpdateValue>(this);
    value->SourceText = r->SourceText;
    // A live result's rows are source rows, so the expression is copied and evaluated for each of
    // them. Otherwise the value is already computed, and a column token reads it from the result
    // row by its result field number.
    if (s.ResultLive && r->Expression) {
      value->Expression = CopyExpression(r->Expression);
    } else {
      auto* token = new TExpToken();
      token->Kind = ekColumn;
      token->SubQuery = &s;
      token->TableName = r->TableQualifier;
      token->Name = r->ResultName;
      token->FieldNo = int16_t(r->ResultFieldNumber);
      token->DataType = r->ResultType;
      token->SubType = r->ResultSubType;
      token->SetValueSize(r->ResultSize);
      token->Scale = r->ResultScale;
      // Keeps the position in the SELECT, so that a type mismatch is reported at the column that
      // caused it.
      if (r->Expression) {
        token->Line = r->Expression->Line;
        token->Column = r->Expression->Column;
      }
      value->Expression = token;
    }
    UpdateValues.push_back(std::move(value));
  }
}

void TDataQuery::PrepareChangeSubQueries() {
  if (SourceTables.empty()) return;
  if (!FirstSourceTable()->Cursor) OpenSourceTables();
  // A sub-query that reads the changed table would see rows vanish or change
  // while the statement runs (and INSERT INTO t SELECT ... FROM t would read
  // its own new rows): it gets a canned result, filled before the first
  // change.
  const TSourceTable& target = *FirstSourceTable();
  std::vector<TDataQuery*> work;
  for (const auto& q : SubQueries) work.push_back(q.get());
  std::vector<TDataQuery*> tree;
  // Walks nested sub-queries and set operands alike, since the changed table may be read at any
  // depth, for example in the second operand of a UNION inside a sub-query.
  while (!work.empty()) {
    TDataQuery* q = work.back();
    work.pop_back();
    tree.push_back(q);
    for (const auto& c : q->SubQueries) work.push_back(c.get());
    for (const auto& c : q->SetOperands) work.push_back(c.get());
  }
  for (TDataQuery* q : tree) {
    // The flag is only ever cleared here; a sub-query that does not read the target keeps what it
    // had.
    if (q->ReadsTable(target)) q->RequestLive = false;
  }
}

// The sources come first because targets and values are looked up in the opened tables. "*" is
// refused as a target.
void TDataQuery::PrepareUpdate() {
  PrepareChangeSources(*this);
  BindUpdateColumns(false);
  VerifyUpdateValues();
  VerifyChangeConditions(*this);
  OpenIdentityTables();
}

void TDataQuery::PrepareDelete() {
  PrepareChangeSources(*this);
  VerifyChangeConditions(*this);
  OpenIdentityTables();
}

namespace change_internal {

void PrepareChangeSources(TDataQuery& q) {
  if (!q.FirstSourceTable() || !q.FirstSourceTable()->Cursor) q.OpenSourceTables();
  for (auto& t : q.SourceTables) t->AllocRecordBuffer();
  // The join tree as a SELECT builds it; the changed table stays its root.
  q.ChainSourceTables();
  q.AddJoinExpressions();
  q.ReverseRightJoins();
  if (q.HasWhere) q.ExtractJoinConditions();
  q.SortSourceTables();
  // Numbering follows the sort, so the numbers reflect the final order of the tables.
  q.NumberSourceTables();
  if (TSourceTable* t = q.FirstSourceTable()) q.CheckRight(t->Database);
  q.RemoveRedundantJoins();
}

void VerifyChangeConditions(TDataQuery& q) {
  if (q.HasWhere) q.VerifyWhere();
  if (q.Plan.HasScanCondition) q.VerifyScanCondition();
  if (q.Joined) {
    q.VerifyJoinConditions();
    q.SplitJoinConditions();
    // The extraction in PrepareChangeSources ran on unverified conditions; this one runs after the
    // WHERE and join conditions are verified and the latter split.
    if (q.HasWhere) q.ExtractJoinConditions();
  }
}

}  // namespace change_internal

}  // namespace kvdb

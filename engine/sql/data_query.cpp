// The statement model: construction with the option defaults, freeing in an
// order that releases the source tables' cursors before the result and the
// child queries last, and the small accessors the whole SQL engine uses.
#include "engine/sql/data_query.h"

#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace kvdb {

namespace {

struct KindInfo {
  std::string_view words;
  int right;
};

constexpr KindInfo kKinds[] = {
    {"", -1},
    {"SELECT", 0},
    {"INSERT", 1},
    {"UPDATE", 2},
    {"DELETE", 3},
    {"CREATE TABLE", 4},
    {"ALTER TABLE", 5},
    {"EMPTY TABLE", 3},
    {"OPTIMIZE TABLE", 8},
    {"EXPORT TABLE", 0},
    {"IMPORT TABLE", 1},
    {"VERIFY TABLE", 8},
    {"REPAIR TABLE", 8},
    {"UPGRADE TABLE", 8},
    {"DROP TABLE", 6},
    {"RENAME TABLE", 7},
    {"CREATE INDEX", 4},
    {"DROP INDEX", 6},
    {"START TRANSACTION", -1},
    {"ROLLBACK", -1},
    {"COMMIT", -1},
};

}  // namespace

std::string_view StatementKindWords(uint8_t kind) {
  return kind < std::size(kKinds) ? kKinds[kind].words : std::string_view();
}

int StatementKindRight(uint8_t kind) { return kind < std::size(kKinds) ? kKinds[kind].right : -1; }

TResultField::~TResultField() {
  FreeExpression(Expression);
  FreeExpression(Alias);
}

void TResultField::SetName(std::string_view name) {
  if (Name != name) Name.assign(name);
  if (ResultName.empty() && name != "*") ResultName.assign(name);
}

TDataQuery::TDataQuery(TQueryStatement* statement) : Statement(statement) {}

TDataQuery::~TDataQuery() {
  ExportColumns.reset();
  TransactionTables.reset();
  StopWords.reset();
  // A live result is the first source table's cursor: forget it before the
  // source table frees it.
  if (ResultLive) ResultCursor = nullptr;
  // Joins first, while every table's cursor still stands: a join's filter
  // lives on its target's cursor, and a target may come later in the list.
  for (const auto& table : SourceTables) table->ClearJoins();
  while (!SourceTables.empty()) SourceTables.pop_back();
  IdentityTables.clear();
  Plan.Reset();
  JoinExpressions.clear();
  CloseResult();
  ResultFields.clear();
  AggregateFields.clear();
  UpdateFields.clear();
  UpdateValues.clear();
  CreateFields.clear();
  CreateIndexes.clear();
  TextIndex.reset();
  ClearFieldDescriptors();
  ClearIndexDescriptors();
  OrderByFields.clear();
  GroupByFields.clear();
  FreeExpression(WhereCondition);
  FreeExpression(HavingCondition);
  FreeExpression(Plan.ScanCondition);
  FreeExpression(Plan.ResultCondition);
  SubQueries.clear();
  SetOperands.clear();
}

void TDataQuery::AddSubQuery(std::unique_ptr<TDataQuery> child) { SubQueries.push_back(std::move(child)); }

void TDataQuery::AddSetOperand(std::unique_ptr<TDataQuery> child) { SetOperands.push_back(std::move(child)); }

void TDataQuery::CloseResult() {
  if (ResultCursor && !ResultLive) {
    try {
      ResultCursor->CloseCursor();
    } catch (...) {
      // Freeing goes on; the cursor's destructor releases the rest.
    }
    delete ResultCursor;
  }
  ResultCursor = nullptr;
  if (ResultDatabase && !ResultReservedName.empty()) {
    try {
      ResultDatabase->ReleaseUniqueTableName(ResultReservedName, true);
    } catch (...) {
      // A name that stays reserved harms nobody: it lies in the private folder.
    }
  }
  ResultReservedName.clear();
  if (ResultDatabase) {
    if (TDataSession* session = ResultDatabase->Session()) session->CloseDirectory(ResultDatabase);
    ResultDatabase = nullptr;
  }
}

void TDataQuery::ClearFieldDescriptors() { FieldDescriptors.clear(); }

void TDataQuery::ClearIndexDescriptors() { IndexDescriptors.clear(); }

TSourceTable* TDataQuery::FindSourceTable(std::string_view correlation_name) const {
  if (correlation_name.empty()) return FirstSourceTable();
  for (const auto& t : SourceTables) {
    if (SameNameText(t->CorrelationName, correlation_name)) return t.get();
  }
  return nullptr;
}

void TDataQuery::OpenSourceTables() {
  for (size_t i = 0; i < SourceTables.size(); ++i) {
    TSourceTable& t = *SourceTables[i];
    t.Level = uint16_t(i + 1);
    t.Open(RequestLive);
    if (i == 0 && !TableLocale && t.Cursor) LocaleId = int32_t(t.Cursor->GetLocaleID());
  }
}

void TDataQuery::OpenIdentityTables() {
  for (auto& t : IdentityTables) t->Open(false);
}

TSourceTable* TDataQuery::FindColumnTable(std::string_view qualifier, std::string_view name, int32_t& field_number,
                                          bool empty_means_any) const {
  const bool any_column = name == "*" || (name.empty() && empty_means_any);
  if (qualifier.empty() && any_column) return FirstSourceTable();
  for (const auto& t : SourceTables) {
    if (!qualifier.empty() && !SameNameText(t->CorrelationName, qualifier)) continue;
    if (any_column) return t.get();
    if (int32_t n = t->GetFieldNumber(name); n != 0) {
      field_number = n;
      return t.get();
    }
  }
  return nullptr;
}

bool TDataQuery::ReadsTable(const TSourceTable& table) const {
  for (const auto& t : SourceTables) {
    if (SameNameText(t->DatabaseName, table.DatabaseName) && SameNameText(t->TableName, table.TableName)) return true;
  }
  return false;
}

int TDataQuery::NestingLevel() const {
  int level = 1;
  for (const TDataQuery* q = Parent; q; q = q->Parent) ++level;
  return level;
}

std::string TDataQuery::MaskedStatementText() const {
  // Every SELECT of the tree may carry ENCRYPTED WITH (an operand's or a
  // sub-query's inside this text too); each password is written as asterisks,
  // its quotes and length kept.
  std::string text = StatementText;
  std::vector<const TDataQuery*> work{this};
  while (!work.empty()) {
    const TDataQuery* q = work.back();
    work.pop_back();
    if (q->PasswordTextLength > 2 && q->statement_start_ >= statement_start_) {
      const size_t at = q->statement_start_ - statement_start_ + q->PasswordTextOffset;
      if (at + q->PasswordTextLength <= text.size()) {
        text.replace(at + 1, q->PasswordTextLength - 2, q->PasswordTextLength - 2, '*');
      }
    }
    for (const auto& child : q->SubQueries) work.push_back(child.get());
    for (const auto& child : q->SetOperands) work.push_back(child.get());
  }
  return text;
}

void TDataQuery::CheckRight(TDataDirectory* database) const {
  const int right = StatementKindRight(Kind);
  if (right < 0 || !database || !database->Session()) return;
  database->Session()->CheckDatabaseRight(database->DatabaseName(), uint8_t(right));
}

void TDataQuery::RaiseError(std::string_view message) const { Statement->RaiseExecutionError(message); }

uint32_t TDataQuery::GetProgressStep() const { return Statement->GetProgressStep(); }

TDataSession* TDataQuery::GetSession() const { return Statement ? Statement->GetSession() : nullptr; }

TDataDirectory* TDataQuery::GetDirectory() const { return Statement ? Statement->Directory() : nullptr; }

bool TDataQuery::WantPlan() const { return Statement && Statement->WantPlan(); }

void TDataQuery::AddPlanLine(std::string_view line) {
  if (Statement) Statement->AddPlanLine(line);
}

void TDataQuery::AddPlanBlockLine(std::string_view line) {
  AddPlanLine(line);
  AddPlanLine("");
}

TExpressionParser& TDataQuery::Parser() const { return Statement->Parser(); }

TExpressionVerifier& TDataQuery::Verifier() const { return Statement->Verifier(); }

}  // namespace kvdb

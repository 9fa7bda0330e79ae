// The model of one parsed SQL statement.
//
// A statement is a tree of TDataQuery objects: the root belongs to the
// statement handle (TQueryStatement); every IN (SELECT ...) sub-query, the
// SELECT of INSERT ... SELECT and every operand of UNION, INTERSECT and
// EXCEPT is a child of the query that contains it. The parser fills the
// clause lists with small records, one class per clause item; preparation
// binds names and opens cursors; execution reads the model and leaves its
// result and figures in it.
//
// Ownership: a query owns its children, its clause records, its expression
// trees and (unless the result is live) its result cursor. Clause records
// own the expression trees they hold.
#pragma once
#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/sql/plan_text.h"
#include "engine/sql/query_plan.h"
#include "engine/sql/source_table.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"

namespace kvdb {

class TQueryStatement;
class TExpressionParser;
class TExpressionVerifier;
class TDataCursor;
class TDataDirectory;
class TDataSession;
class TFilter;
struct ChosenIndex;
struct JoinSnapshot;

// Statement kinds; the server's right check and the remote prepare reply carry them.
enum SqlStatementKind : uint8_t {
  skNone = 0,
  skSelect = 1,
  skInsert = 2,
  skUpdate = 3,
  skDelete = 4,
  skCreateTable = 5,
  skAlterTable = 6,
  skEmptyTable = 7,
  skOptimizeTable = 8,
  skExportTable = 9,
  skImportTable = 10,
  skVerifyTable = 11,
  skRepairTable = 12,
  skUpgradeTable = 13,
  skDropTable = 14,
  skRenameTable = 15,
  skCreateIndex = 16,
  skDropIndex = 17,
  skStartTransaction = 18,
  skRollback = 19,
  skCommit = 20,
};
// "SELECT", "CREATE TABLE", "START TRANSACTION", ...; "" for an unknown kind.
std::string_view StatementKindWords(uint8_t kind);
// The access right (0 read ... 8 maintain) a server session needs for a kind;
// -1 for the transaction statements, which need none.
int StatementKindRight(uint8_t kind);

// SubQueryRole.
enum SqlSubQueryRole : uint8_t { sqrStatement = 0, sqrInsertSelect = 1, sqrInSubQuery = 2 };
// SetOperation, on the operand that follows the operator.
enum SqlSetOperation : uint8_t {
  soNone = 0,
  soUnion = 1,
  soUnionAll = 2,
  soIntersect = 3,
  soIntersectAll = 4,
  soExcept = 5,
  soExceptAll = 6,
};
// TResultField::Aggregate.
enum SqlAggregate : uint8_t {
  agNone = 0,
  agSum = 1,
  agRunSum = 2,
  agMin = 3,
  agMax = 4,
  agAvg = 5,
  agStdDev = 6,
  agCount = 8,
};

// Deepest nesting of queries in one statement (sub-queries inside sub-queries,
// the SELECT of an INSERT); deeper text is refused with a parse error before
// the parser's recursion can exhaust the stack.
constexpr int kMaxQueryNesting = 32;
// Longest table name (without folder) and longest file or folder path a
// statement may name; longer names are refused, never cut.
constexpr size_t kMaxSqlTableNameLength = 60;
constexpr size_t kMaxSqlPathLength = 255;

// ---- clause records ----

class TResultField {
 public:
  explicit TResultField(TDataQuery* query) : Query(query) {}
  ~TResultField();
  TResultField(const TResultField&) = delete;
  TResultField& operator=(const TResultField&) = delete;

  TDataQuery* Query;
  TSourceTable* SourceTable = nullptr;
  std::string Name;
  uint16_t SourceFieldNumber = 0;
  std::string TableQualifier;
  uint8_t ValueType = 0;
  uint8_t ValueSubType = 0;
  uint16_t ValueSize = 0;
  uint8_t ValueScale = 0;
  std::string ResultName;
  bool AutoName = true;
  uint16_t ResultFieldNumber = 0;
  uint8_t ResultType = 0;
  uint8_t ResultSubType = 0;
  uint16_t ResultSize = 0;
  uint8_t ResultScale = 0;
  bool IsExpression = false;
  uint8_t Aggregate = agNone;
  uint16_t CountFieldNumber = 0;
  uint16_t SumFieldNumber = 0;
  bool CountRows = false;
  bool HiddenAggregate = false;
  bool HasAggregates = false;
  std::string SourceText;
  TExpToken* Expression = nullptr;  // owned
  TExpToken* Alias = nullptr;       // owned

  // A new name is stored; it becomes the result name too while that is
  // empty, unless it is "*".
  void SetName(std::string_view name);
};

class TUpdateField {
 public:
  explicit TUpdateField(TDataQuery* query) : Query(query) {}
  ~TUpdateField() { FreeExpression(Column); }
  TUpdateField(const TUpdateField&) = delete;
  TUpdateField& operator=(const TUpdateField&) = delete;

  TDataQuery* Query;
  TSourceTable* SourceTable = nullptr;
  std::string Name;  // "*": every column of the target
  uint16_t FieldNumber = 0;
  std::string TableQualifier;
  uint8_t ValueType = 0;
  uint8_t ValueSubType = 0;
  uint16_t ValueSize = 0;
  uint8_t ValueScale = 0;
  std::string SourceText;
  TExpToken* Column = nullptr;  // owned
};

class TUpdateValue {
 public:
  explicit TUpdateValue(TDataQuery* query) : Query(query) {}
  ~TUpdateValue() { FreeExpression(Expression); }
  TUpdateValue(const TUpdateValue&) = delete;
  TUpdateValue& operator=(const TUpdateValue&) = delete;

  TDataQuery* Query;
  std::string SourceText;
  TExpToken* Expression = nullptr;  // owned
};

// A column definition of CREATE TABLE or a column action of ALTER TABLE.
class TCreateField {
 public:
  explicit TCreateField(TDataQuery* query) : Query(query) {}
  ~TCreateField() {
    FreeExpression(NameToken);
    FreeExpression(NewNameToken);
  }
  TCreateField(const TCreateField&) = delete;
  TCreateField& operator=(const TCreateField&) = delete;

  TDataQuery* Query;
  std::string Name;
  std::string NewName;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint16_t Size = 0;  // strings: the declared length
  uint8_t Scale = 0;
  // What the definition writes; an attribute left out is empty (a new
  // column takes the default, an altered one keeps what it has).
  std::optional<std::string> Description;
  std::optional<bool> Required;     // NOT NULL (true) or NULLABLE (false)
  std::optional<uint8_t> CharCase;  // 0 NOCHANGE, 1 LOWER, 2 UPPER
  std::optional<uint8_t> Compression;
  std::optional<std::string> MinValue;
  std::optional<std::string> MaxValue;
  std::optional<std::string> DefaultValue;
  bool AddColumn = false;
  bool RedefineColumn = false;
  bool DropColumn = false;
  uint16_t Position = 0;  // AT n
  std::string DefinitionText;
  TExpToken* NameToken = nullptr;     // owned
  TExpToken* NewNameToken = nullptr;  // owned
  bool IfExists = false;
  bool IfNotExists = false;
};

class TCreateIndexField {
 public:
  explicit TCreateIndexField(TDataQuery* query) : Query(query) {}
  ~TCreateIndexField() { FreeExpression(Column); }
  TCreateIndexField(const TCreateIndexField&) = delete;
  TCreateIndexField& operator=(const TCreateIndexField&) = delete;

  TDataQuery* Query;
  std::string Name;
  bool Descending = false;
  std::string SourceText;
  TExpToken* Column = nullptr;  // owned
};

// Key compression of TCreateIndex.
enum SqlKeyCompression : uint8_t { kcNone = 0, kcDupByte = 1, kcTrailByte = 2, kcFull = 3 };

// A primary key, a unique column, a CREATE INDEX or an ALTER TABLE key action.
class TCreateIndex {
 public:
  explicit TCreateIndex(TDataQuery* query) : Query(query) {}
  TCreateIndex(const TCreateIndex&) = delete;
  TCreateIndex& operator=(const TCreateIndex&) = delete;

  TDataQuery* Query;
  std::string Name;
  std::vector<std::unique_ptr<TCreateIndexField>> Fields;
  bool Unique = false;
  bool NoCase = false;
  uint8_t Compression = kcNone;
  bool AddKey = false;
  bool RedefineKey = false;
  bool DropKey = false;
  int32_t Line = 0;
  int32_t Column = 0;
};

class TOrderByField {
 public:
  explicit TOrderByField(TDataQuery* query) : Query(query) {}
  ~TOrderByField() { FreeExpression(Expression); }
  TOrderByField(const TOrderByField&) = delete;
  TOrderByField& operator=(const TOrderByField&) = delete;

  TDataQuery* Query;
  std::string Name;
  std::string TableQualifier;
  uint16_t ResultFieldNumber = 0;
  bool Descending = false;
  std::string SourceText;
  TExpToken* Expression = nullptr;  // owned
};

class TGroupByField {
 public:
  explicit TGroupByField(TDataQuery* query) : Query(query) {}
  ~TGroupByField() { FreeExpression(Expression); }
  TGroupByField(const TGroupByField&) = delete;
  TGroupByField& operator=(const TGroupByField&) = delete;

  TDataQuery* Query;
  std::string Name;
  std::string TableQualifier;
  uint16_t ResultFieldNumber = 0;
  std::string SourceText;
  TExpToken* Expression = nullptr;  // owned
};

// A 256-bit set of characters (SPACE CHARS, INCLUDE CHARS).
using SqlCharSet = std::bitset<256>;

// ---- the query ----

class TDataQuery : public ExpressionStatement {
 public:
  explicit TDataQuery(TQueryStatement* statement);
  ~TDataQuery() override;
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  // Identity and tree.
  TQueryStatement* Statement;
  TDataQuery* Parent = nullptr;
  std::vector<std::unique_ptr<TDataQuery>> SubQueries;
  std::vector<std::unique_ptr<TDataQuery>> SetOperands;
  bool Executed = false;
  uint8_t Kind = skNone;
  bool IndexNoCase = false;
  bool IndexUnique = false;
  bool Parenthesized = false;
  double ExecutionTime = 0;
  bool RequestLive = false;
  int32_t RowsAffected = 0;
  int32_t MaxRowCount = -1;
  uint8_t SubQueryRole = sqrStatement;
  uint8_t SetOperation = soNone;
  std::string StatementText;

  // What the planner decided, for preparation and for the execution under
  // way (see query_plan.h).
  TQueryPlan Plan;

  // Clause flags.
  bool Distinct = false;
  bool HasAggregateExpression = false;
  bool HasAvg = false;
  bool HasStdDev = false;
  bool HasRunSum = false;
  bool HasExpressionItems = false;
  bool HasBlobColumns = false;
  bool Joined = false;
  bool NoJoinOptimize = false;
  bool JoinOptimizeCosts = false;
  bool HasWhere = false;
  bool HasHaving = false;
  bool HasOrderBy = false;
  bool ImplicitOrderBy = false;
  bool OrderByNoCase = false;
  bool HasGroupBy = false;
  bool ResultLive = false;
  bool ResultIsSourceCursor = false;
  bool SingleGroupRow = false;
  bool SelectIdentity = false;
  bool SelectAll = false;

  // Clause lists.
  std::vector<std::unique_ptr<TSourceTable>> SourceTables;
  std::vector<std::unique_ptr<TSourceTable>> IdentityTables;
  std::vector<std::unique_ptr<TJoinExpression>> JoinExpressions;
  std::vector<std::unique_ptr<TResultField>> ResultFields;
  std::vector<std::unique_ptr<TResultField>> AggregateFields;
  std::vector<std::unique_ptr<TUpdateField>> UpdateFields;
  std::vector<std::unique_ptr<TUpdateValue>> UpdateValues;
  std::vector<std::unique_ptr<TCreateField>> CreateFields;
  std::vector<std::unique_ptr<TCreateIndex>> CreateIndexes;
  std::unique_ptr<TCreateIndex> TextIndex;
  std::vector<std::unique_ptr<TOrderByField>> OrderByFields;
  std::vector<std::unique_ptr<TGroupByField>> GroupByFields;
  std::unique_ptr<std::vector<std::string>> ExportColumns;      // created on first use
  std::optional<std::vector<std::string>> StopWords;            // STOP WORDS, when written
  std::unique_ptr<std::vector<std::string>> TransactionTables;  // created on first use

  // Expression trees (owned).
  TExpToken* WhereCondition = nullptr;
  TExpToken* HavingCondition = nullptr;

  // Result.
  TDataDirectory* ResultDatabase = nullptr;
  TDataCursor* ResultCursor = nullptr;  // owned unless the result is live
  // False while a canned result table made for this statement holds nothing
  // yet (no execution wrote into it): the first execution needs no emptying.
  bool ResultMayHoldRows = true;
  // The name reserved for a canned result in the private folder, given back
  // when the result closes (a query that failed before making its table).
  std::string ResultReservedName;

  // Options of the result table and of the definition statements.
  std::string TargetTable;
  std::string NewTableName;
  std::string IndexName;
  std::string FileName;
  bool OpenExclusive = false;
  char Delimiter = ',';
  bool WithHeaders = false;
  std::string DateFormat = "yyyy-mm-dd";
  std::string TimeFormat = "hh:mm:ss.zzz ampm";
  char DecimalSeparator = '.';
  bool ForceIndexRebuild = false;
  // The locale the statement compares and converts text in: LOCALE when
  // written, else the first source table's.
  int32_t LocaleId = 0;
  // Table options as the statement writes them, each empty where it does not:
  // CREATE TABLE and SELECT ... INTO then take the engine's defaults, and
  // ALTER TABLE's preparation fills them from the table as it stands.
  std::optional<std::string> Password;  // ENCRYPTED WITH (an empty text: not encrypted)
  std::optional<int32_t> TableLocale;   // LOCALE
  std::optional<int32_t> IndexPageSize;
  std::optional<int32_t> BlobBlockSize;
  std::optional<std::string> Description;
  std::optional<uint16_t> UserMajorVersion;
  std::optional<uint16_t> UserMinorVersion;
  std::optional<int32_t> LastAutoInc;  // LAST AUTOINC, when written
  bool NoBackup = false;
  std::optional<int32_t> CommitInterval;  // COMMIT INTERVAL, when written
  bool CommitFlush = false;
  int32_t TopCount = -1;
  bool IfExists = false;
  bool IfNotExists = false;
  std::optional<SqlCharSet> SpaceChars;    // SPACE CHARS, when written
  std::optional<SqlCharSet> IncludeChars;  // INCLUDE CHARS, when written
  // Built by preparation from CreateFields, CreateIndexes and TextIndex.
  std::vector<FieldDescriptor> FieldDescriptors;
  std::vector<IndexDescriptor> IndexDescriptors;

  // Where the ENCRYPTED WITH password literal stands in StatementText
  // (offset and length, quotes included; length 0 when there is none), so
  // that the plan never shows it.
  size_t PasswordTextOffset = 0;
  size_t PasswordTextLength = 0;

  // ---- model operations ----
  void AddSubQuery(std::unique_ptr<TDataQuery> child);
  void AddSetOperand(std::unique_ptr<TDataQuery> child);
  void CloseResult();
  void ClearFieldDescriptors();
  void ClearIndexDescriptors();
  TSourceTable* FirstSourceTable() const { return SourceTables.empty() ? nullptr : SourceTables.front().get(); }
  TSourceTable* FindSourceTable(std::string_view correlation_name) const;
  // Opens every source table in list order (join position = list position),
  // writable when RequestLive is set; the first table's locale becomes the
  // query's unless LOCALE was given. The identity tables open read-only.
  void OpenSourceTables();
  void OpenIdentityTables();
  // The source table a column belongs to (see FindSourceTable for the
  // qualifier); `field_number` receives its number unless the name is "*"
  // or (with `empty_means_any`) empty. Nil when none has it.
  TSourceTable* FindColumnTable(std::string_view qualifier, std::string_view name, int32_t& field_number,
                                bool empty_means_any) const;
  // Whether a source table names the same database and table.
  bool ReadsTable(const TSourceTable& table) const;
  // Number of queries from the root down to this one (the root is 1).
  int NestingLevel() const;
  // Asks the session whether its user holds the right the kind needs on the
  // database (the transaction statements need none); the session raises.
  void CheckRight(TDataDirectory* database) const;
  // StatementText with the password of ENCRYPTED WITH written as asterisks.
  std::string MaskedStatementText() const;

  // Accessors used throughout the SQL engine.
  [[noreturn]] void RaiseError(std::string_view message) const;
  uint32_t GetProgressStep() const;
  TDataSession* GetSession() const;
  TDataDirectory* GetDirectory() const;
  bool WantPlan() const;
  // Runs the prepared query: the plan's header, every sub-query and set
  // operand, this query's kind, its time and the plan's trailer. False when
  // a progress callback asked to stop (nothing further runs). The result
  // cursor of a SELECT, else nil.
  bool Execute(TDataCursor*& result_cursor);
  // The joined rows of the source tables, walked from the driver. FirstRow
  // answers false at once when the scan or result condition reads no column
  // and is false (a condition of constants and parameters only).
  bool FirstRow();
  bool NextRow();
  bool LastRow();
  bool PriorRow();
  // The next joined row after the current driver row was deleted.
  bool RowAfterDelete();
  // Which plan block this query writes: the statement's, a sub-query's or
  // a set operand's.
  PlanBlockKind PlanBlock() const;
  // Plan lines of this query's blocks, wrapped by the statement; the block
  // form adds the empty line that follows every line of a block.
  void AddPlanLine(std::string_view line);
  void AddPlanBlockLine(std::string_view line);
  TExpressionParser& Parser() const;
  TExpressionVerifier& Verifier() const;

  // ---- parsing (sql_parser.cpp, sql_parser_statements.cpp) ----
  // Parses one statement from the parser's current token into this query;
  // `parent` is the enclosing query (nil for the root). A query whose SELECT
  // has run ignores the call.
  void ParseStatement(TDataQuery* parent);

  // ---- data changes, definitions and maintenance (change_prepare.cpp,
  // definition_prepare.cpp, change_execute.cpp, definition_execute.cpp) ----
  // Preparation of the kinds INSERT to DROP INDEX; other kinds are left alone.
  void PrepareChangeStatement();
  // Before the sub-queries of INSERT, UPDATE and DELETE are bound: the
  // changed table is opened, and every sub-query that reads it gets a canned
  // result, a copy taken before the first change.
  void PrepareChangeSubQueries();
  void PrepareInsert();
  void PrepareUpdate();
  void PrepareDelete();
  void PrepareCreateTable();
  void PrepareCreateIndex();
  void PrepareAlterTable();
  void PrepareTableStatement();
  void BindUpdateColumns(bool star_allowed);
  void VerifyUpdateValues();
  void BindInsertSelectValues();
  // Runs of the kinds INSERT to DROP INDEX; false when a progress callback
  // stopped the run (which is no failure).
  bool RunChangeKind();
  void InsertValues();
  void InsertSelect();
  void UpdateRows();
  void DeleteRows();
  void MarkTargetReferences(bool suppress);
  void RunCreateTable();
  void RunAlterTable();
  void RunEmptyTable();
  void RunOptimizeTable();
  void TransferTable(bool import);  // EXPORT (false) or IMPORT (true)
  void RunVerifyTable();
  void RunRepairTable();
  void RunUpgradeTable();
  void RunDropTable();
  void RunRenameTable();
  void RunCreateIndex();
  void RunDropIndex();
  // ALTER TABLE and CREATE INDEX: whether preparation found work to do, and
  // the table's stored structure as preparation read it (encoded field and
  // index descriptors), so that execution notices a table changed since.
  bool AlterNeeded = false;
  std::vector<uint8_t> PreparedStructure;
  // The last run of INSERT ... SELECT, UPDATE or DELETE was stopped by the
  // progress callback (which is no failure).
  bool ChangeAborted = false;

  // ExpressionStatement: the expression parser's way back into the SQL parser.
  void ParseSubQuery(TExpressionParser& parser, ExpressionStatement* parent) override;
  std::string SubQueryText() const override { return StatementText; }

  // ---- SELECT results (result_table.cpp, row_generation.cpp,
  // set_operations.cpp, sub_query.cpp) ----
  // Whether the result may be the driver's own cursor: a one-table SELECT
  // asked to be live, without INTO, DISTINCT, grouping, TOP, set operands,
  // sub-queries, a BLOB expression or an ORDER BY no index gives.
  bool CanBeLive() const;
  // The single MIN, MAX (over an index's first field) or COUNT(*) item of a
  // one-table SELECT, answered from an index or the record count; the index
  // goes to AggregateIndexNumber.
  bool IsIndexAggregate();
  // The database of the result (the session's private folder for a canned
  // SELECT, else the statement's or the named folder) and a closed cursor
  // on the result or target table under its name.
  void OpenResultTable();
  // Creates the canned result table (select-list columns, hidden aggregate
  // and mark columns, the ORDER BY or grouping primary index, "GroupBy" or
  // "Distinct") and opens ResultCursor on it. Temporary unless INTO.
  void CreateResultTable();
  // The select list as the driver cursor's field list; the driver's cursor
  // becomes the live ResultCursor, on the ORDER BY index.
  void SetLiveResultFields();
  void AllocRecordBuffers();
  // The SELECT branch of Execute. False when a progress callback stopped it.
  bool RunSelect();
  // Whether generation must stop before adding row number n (0-based).
  bool MaxRowsReached(int64_t n) const;
  bool EvaluateScanCondition();
  bool EvaluateResultCondition();
  bool EvaluateHaving(const uint8_t* record);
  // IN (SELECT ...) on this sub-query: the probe's first argument compared
  // with every value of the result's first column, as an IN list would be.
  bool SubQueryContains(const TExpToken& probe, bool& contains) override;
  // The plan's block for an IN sub-query, written at the first test of a run.
  void ExplainSubQueryExecution(const TExpToken& outer, bool by_value, int64_t cost);
  // Values of this sub-query's result as IN compares them; filled on first
  // use after each run.
  struct SubQueryValues;
  std::shared_ptr<SubQueryValues> SubQueryCache;  // shared: the type is complete only in sub_query.cpp
  // An IN sub-query whose values the statement holding it can take straight
  // into its driver's seek keys, without a result: one plain column of one
  // table, no grouping, order, row limit or sub-queries of its own, and the
  // holder's scan condition nothing but this IN.
  bool ValuesGatheredBy(const TDataQuery& holder) const;
  // Left unrun by the holder's Execute: the holder's placement gathers its
  // values or runs it (RunDeferredSubQueries runs what is left).
  bool ValuesDeferred = false;
  // A deferred sub-query run by the placement was stopped by a progress
  // callback: the holder's run stops too.
  bool SubQueryAborted = false;
  // Runs this sub-query without a result: the source record of each row
  // that passes goes to `row`, which stops the walk by answering false.
  // False when a progress callback stopped it.
  bool WalkValueRows(const std::function<bool(const uint8_t*)>& row);
  // Runs the sub-queries still deferred when the placement is over.
  void RunDeferredSubQueries();
  // What one run of the generators keeps beside the result table.
  struct GenerationState;
  std::shared_ptr<GenerationState> Generation;
  // The state of the last run, emptied, kept for the next one (made when
  // the statement is prepared: PrepareGeneration).
  std::shared_ptr<GenerationState> SpareGeneration;
  void PrepareGeneration();
  // One input value per aggregate column (kept from run to run), nil for the others.
  void MakeAggregateInputs(GenerationState& g);
  // The join tree as declared, kept once an execution reordered it: the
  // next execution starts from it again, as a new statement would.
  // (shared: the type is complete only in join_tree_internal.h)
  std::shared_ptr<JoinSnapshot> DeclaredJoins;
  // Puts the joins back as declared (when an execution reordered them).
  void RestoreDeclaredJoins();
  // True while the read locks of every source table are held for the whole
  // run (row_generation.cpp): a walk inside that run takes none of its own.
  bool SourceReadsHeld = false;

 private:
  // Row generation.
  bool GenerateCandidateRows(bool distinct);
  bool GenerateGroupedRows();
  bool GenerateSingleGroupRow();
  bool GenerateIdentityRow();
  void GenerateTopRow(uint8_t* row);
  void KeepTopRowInMemory(uint8_t* row);
  void WriteTopRowsKept();
  bool TopCandidateSortsLast(uint8_t* row);
  void PrepareTopBySources();
  bool RowPassesConditions();
  void BuildResultRow(uint8_t* row);
  void FillFromSources(uint8_t* row);
  void PlanSourceCopies();
  void FillSourceColumn(uint8_t* row, size_t i);
  bool GroupKeyColumns(std::vector<size_t>& columns);
  void FillAggregateInputs();
  void FillExpressionColumns(uint8_t* row);
  void FillAggregateExpressions(uint8_t* row);
  void ReleaseSourceBlobs();
  void WriteColumnValue(uint8_t* row, const TResultField& field, const EngineValue& value);
  void WriteDeferredBlobs(uint8_t* row);
  bool CanUseSourceDistinctKey();
  bool SourceDistinctKey(std::string& key);
  void RowDistinctKey(const uint8_t* row, std::string& key);
  void KeepToTopCount();
  // Set operations.
  void MergeSetOperands();

 public:
 private:
  // The kind's own run (query_execute.cpp).
  bool RunKind(TDataCursor*& result_cursor);

  // SELECT and its clauses.
  void ParseSelect();
  void ParseSelectItem();
  void ClassifyAggregate(TResultField& field, TExpToken& call);
  void CollectAggregates(TExpToken& tree);
  void ParseInto();
  void ParseSourceList(uint8_t context);
  TSourceTable* ParseSourceTable(uint8_t context, bool first_entry);
  void ParseFromJoins(uint8_t context);
  int CountOpenParens();
  void ParseWhere();
  void ParseGroupBy();
  void ParseGroupByItem();
  void ParseHaving();
  void ParseOrderBy();
  void ParseOrderByItem();
  void ParseSelectOptions();
  void ParseTop();
  void ParseLocale();
  void ParseEncryptedWith();
  void ParseNoJoinOptimize();
  void ParseJoinOptimizeCosts();
  void ParseSetOperations();
  void ParseEndOfStatement();
  std::string ParseTableName();
  TExpToken* ParseJoinCondition();
  TExpToken* ParseCondition();
  TExpToken* ParseHavingCondition();
  void CheckCorrelationName(const TSourceTable& table);
  TDataQuery* NewChildQuery(std::vector<std::unique_ptr<TDataQuery>>& list);

  // The other statement kinds.
  TSourceTable& ParseChangedTable(std::initializer_list<std::string_view> not_aliases);
  void ParseInsert();
  void ParseUpdate();
  void ParseDelete();
  void ParseCreateTable();
  void ParseAlterTable();
  void ParseCreateIndex();
  void ParseTableStatement();  // EMPTY ... RENAME TABLE and DROP INDEX
  void ParseExportImport();
  void ParseStartTransaction();
  void ParseRollbackCommit();

  void ParseCommitClause();
  void ParseUpdateTarget();
  void ParseUpdateValue(uint8_t flags);
  void ParseColumnName(TCreateField& field, bool type_required);
  void ParseColumnAttributes(TCreateField& field);
  std::string ParseLiteral(std::string_view what);
  void ParseIndexField(TCreateIndex& index);
  void ParseKeyFlags(TCreateIndex& index);
  void ParseKeyFields(TCreateIndex& index);
  void ParseKeyCompression(TCreateIndex& index);
  void ParseTableKey(TCreateIndex& index);
  void ParseTableOptions();
  void ParseAlterOptions();
  void ParseTextIndex();
  void ParseFileOptions();
  char ParseCharacterOption(std::string_view option);
  std::string ParseTextConstant();
  bool ParseIfExists();
  bool ParseIfNotExists();
  // An integer token within [low, high] (else the Expected error for
  // "Integer" or a range error); the token is consumed.
  int64_t ParseIntegerToken(int64_t low, int64_t high);
  std::string ParseFileName();
  void CheckTableName(std::string_view name, bool path_allowed);
  TCreateIndex* AddCreateIndex();
  TCreateField* AddCreateField();

 public:
  // ======================================================================
  // SELECT preparation (select_binding.cpp), join tree and WHERE placement
  // (where_placement.cpp), join order and its plan text (join_order.cpp)
  // ======================================================================
  bool HasBlobExpression = false;     // a computed result column is a BLOB
  bool HasAggregateItems = false;     // a result column is an aggregate
  bool HasNonAggregateItems = false;  // a result column reads a column outside every aggregate
  bool OrderByExpression = false;     // an ORDER BY item names a computed column

  // Binds the parsed statement to its tables: every sub-query and set
  // operand first, then this query by kind (only SELECT here; the other
  // kinds prepare themselves).
  void Prepare();
  void PrepareSelect();
  // A join's conditions placed at preparation, where the placement can be
  // kept (TQueryPlan::PlacementKept): its first execution then only walks.
  // A failure leaves nothing kept, and the execution meets it again.
  void PlaceAhead();
  void BindSelectList();
  // Result column names: the alias (its last 60 characters), else the base
  // with the aggregate's prefix, else "Expression" and its kin; then made
  // unique, after cutting, against the columns before it and the system
  // fields' names.
  std::string MakeResultName(std::string_view base, std::string_view alias, size_t column, uint8_t aggregate) const;
  static std::string NumberedName(std::string_view name, uint32_t counter);
  void ReplaceAggregateCalls(TExpToken* tree);
  void BindHaving();
  void BindOrderBy();
  void BindGroupBy();
  void CheckDistinct();
  TResultField* FindResultColumn(bool include_aggregates, std::string_view name, std::string_view qualifier) const;
  TResultField* FindResultExpression(const TExpToken* tree) const;
  // The verifications of the conditions (condition mode, boolean result).
  void VerifyWhere();
  void VerifyHaving(bool bound);
  void VerifyScanCondition();
  void VerifyJoinConditions();
  // Results.
  bool IsSingleGroup() const { return HasAggregateItems && !HasNonAggregateItems; }
  // Whether an index of the driver gives the ORDER BY order; only columns of
  // the driver can be read from its index.
  void MatchOrderByIndex();

  // ---- the join tree, built at preparation ----
  void ChainSourceTables();
  // A table written after a ", " is joined to everything before it: its
  // cartesian join never hangs below the target of an outer join (that would
  // hide its rows whenever the outer join finds no match); it is moved up to
  // the root of the tree.
  void LiftCartesianJoins();
  // Whether the table is, or hangs below, the target of a left outer join.
  bool UnderOuterJoin(const TSourceTable* table) const;
  void AddJoinExpressions();
  void ReverseRightJoins();
  void ExtractJoinConditions();
  void SortSourceTables();
  void NumberSourceTables();
  void RemoveRedundantJoins();
  void SplitJoinConditions();
  // Makes X the root of its part of the tree (through cartesian joins too
  // when `through_cartesian`).
  void RerootJoin(uint8_t join_type, TSourceTable* x, bool through_cartesian = true);
  // One root (the changed table for UPDATE and DELETE), every table reached
  // once, no cycle; cartesian joins into a table that a typed join reaches
  // do not count (they are removed as redundant).
  bool JoinTreeSound() const;
  TSourceTable* FindJoinSource(uint8_t join_type, const TSourceTable* table) const;
  TSourceTable* FindJoinRoot(TSourceTable* table) const;
  bool IsInnerJoinTarget(const TSourceTable* table) const { return FindJoinSource(jtInner, table) != nullptr; }
  bool IsUnderJoin(uint8_t join_type, const TSourceTable* table) const;
  bool IsOtherJoinTarget(const TJoin* join, const TSourceTable* table) const;
  bool JoinReaches(const TSourceTable* a, const TSourceTable* b) const;
  // Table reference sets: "" none, "a" one table, "a;b" several.
  bool GetTableReferences(std::string& set, TExpToken* tree);
  static bool CombineTableReferences(const std::string& a, const std::string& b, std::string& set);
  bool HasJoinComparison(TExpToken* tree);
  void AddWhereCondition(TExpToken* tree);
  void AddScanCondition(TExpToken* tree);
  void AddRowCondition(TExpToken* tree);

  // ---- every execution ----
  void ExplainTablesInvolved();
  // The per-row condition no index answers, when a plan is wanted.
  void ExplainScanExecution();
  void RefreshIdentityTables();
  void ExplainWhereHeader();
  // Pass 1 places what an index answers at least partly, pass 0 the rest;
  // each condition's level is estimated once per execution and remembered.
  void PlaceWhere(uint8_t pass);
  void OptimizeJoinOrder();
  void DropFilters();
  std::string DescribeJoins() const;
  // The start of every execution: the filters and row conditions of the last
  // run dropped, the conditions checked again for new parameter values,
  // "Tables Involved" and the identity tables refreshed.
  void BeginExecution();
  // The WHERE, scan and join conditions checked again with the parameters'
  // types, unless the last check saw the same types and changed no value.
  void VerifyExecutionConditions();
  // WHERE placement with its plan block: pass 1, the join order (unless an
  // index gives the ORDER BY), pass 0; for a live result pass 0 alone.
  void PlaceExecutionConditions();
  // Both, one after the other.
  void OptimizeForExecution();
  // Whether this statement's placement can outlive its execution (see
  // TQueryPlan::PlacementKept), and the state of its tables now.
  bool PlacementKeepable() const;
  std::vector<TQueryPlan::PlacedTable> PlacedTableStates() const;
  // After a placement under the run's locks: kept when it can be.
  void KeepPlacement();
  // Whether the kept placement still stands for this execution (its tables
  // read-locked); a stale one is forgotten.
  bool PlacementStands();
  // The start of an execution on the kept placement: the walk's own
  // decisions (probes, hashed rows, join filters) are made anew.
  void BeginKeptExecution();
  // Copies of the parts of the scan and row conditions, each given to the
  // table the walk reaches last among those it reads, so a joined row is
  // refused as soon as its tables stand on it; the conditions themselves
  // are still tested on every joined row.
  void PlaceRowFilters();

 private:
  void ExpandTableColumns(TSourceTable& table, size_t position, int32_t line, int32_t column,
                          std::vector<std::unique_ptr<TResultField>>& into);
  void NameResultColumn(size_t index);
  void BindOrderItems(bool group_by);
  TSourceTable* FindJoinOwner(TExpToken* tree, TSourceTable* target);
  bool ColumnsVisibleAt(const TExpToken* tree, uint16_t level) const;
  void MoveSourceTable(TSourceTable* x, TSourceTable* p, bool several);
  size_t SourceIndex(const TSourceTable* table) const;
  // 0 kept, 1 to the scan condition, 2 moved into a join.
  int ExtractNode(TExpToken* node);
  // The two tables a comparison could join (both outside outer joins); false
  // for any other condition.
  bool JoinCandidateTables(TExpToken* node, TSourceTable*& a, TSourceTable*& b);
  // The tables the driver's part of the tree reaches through typed joins.
  std::vector<const TSourceTable*> TablesReachedFromDriver() const;
  int AttachJoinComparison(TExpToken* node, TSourceTable* t1, TSourceTable* t2);
  void SplitJoinCondition(TJoin& join);
  int SplitNode(TJoin& join, TExpToken* node, bool under_or);
  void PlaceConditions(uint8_t pass, TExpToken* node);
  void PlaceCondition(uint8_t pass, TExpToken* node, TSourceTable& table);
  // The first pass's fold of `node` (Plan.FoldedAhead), now the caller's;
  // nil when there is none. DropFoldedAhead frees those no pass took.
  TExpToken* TakeFoldedAhead(const TExpToken* node);
  void DropFoldedAhead();
  // `exact` (when given) tells whether the ranges hold exactly the rows that
  // pass the condition, so that no row needs the condition tested again.
  bool PlaceIndexRange(const TExpToken* condition, TSourceTable& table, bool* exact = nullptr);
  bool PlaceKeyBlock(const ChosenIndex& index, const std::vector<uint8_t>& block, int64_t most, TSourceTable& table);
  bool GatherKeyBlock(TDataQuery& sub, const ChosenIndex& index, int64_t most, TSourceTable& table, bool& aborted);
  void PlaceScanSeek();
  bool WalkOrderIsFree(const TSourceTable& table) const;
  void ExplainPlacedFilter(const TExpToken* node, TSourceTable& table, const TFilter& filter);
  void ExplainPerRow(const TExpToken* node, TSourceTable& table, uint8_t level);
  void ExplainOuterJoin(const TExpToken* node, TSourceTable& table);
  uint8_t JoinOptimizationLevel();
  bool HasBetterDriver();
  TSourceTable* BestDriverCandidate(bool stop_at_condition);
  TSourceTable* PromoteBestDriver();
  void RestoreDriver(TSourceTable* old_driver);
  bool JoinConditionsValid() const;

  int open_parens_ = 0;         // "(" of the source list not yet closed
  size_t statement_start_ = 0;  // where StatementText starts in the text
};

}  // namespace kvdb

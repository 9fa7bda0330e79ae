// SELECT preparation: the statement is bound to its open tables. Every
// column reference is resolved to a source table and field, every select
// item gets its result column number, name, type and size, aggregates get
// their hidden columns, HAVING, GROUP BY and ORDER BY are bound to result
// columns, the join tree is built and the result is made ready, live or
// canned.
//
// Errors found here are SQL parsing errors raised through the statement's
// verifier at the offending token, as the parser's own are.
#include <algorithm>
#include <unordered_set>

#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/expr/verifier.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

// Result column names are engine names of at most 60 characters.
constexpr size_t kResultNameLength = 60;
// The result table's primary index holds the ORDER BY columns and RecordID,
// its "GroupBy" index the GROUP BY columns: one index descriptor's worth.
constexpr size_t kMaxOrderByItems = kMaxIndexFields - 1;
constexpr size_t kMaxGroupByItems = kMaxIndexFields;
// Checked after hidden aggregate columns have been appended and stars expanded, so both count
// toward the limit.
constexpr size_t kMaxResultColumns = 1024;
// The cap is applied to the value and result sizes of every column, whatever its type; only the
// default for strings of unknown length is meant for strings alone.
constexpr uint16_t kMaxResultStringSize = 513;  // 512 characters and the terminator
constexpr uint16_t kMaxResultBytesSize = 512;

// Used when an aggregate has a column name to show: SUM over Price becomes "Sum Of Price". The
// trailing space belongs to the prefix because the caller joins the two parts directly.
std::string_view AggregatePrefix(uint8_t aggregate) {
  switch (aggregate) {
    case agSum: return "Sum Of ";
    case agRunSum: return "Running Sum Of ";
    case agMin: return "Min Of ";
    case agMax: return "Max Of ";
    case agAvg: return "Average Of ";
    case agStdDev: return "StdDev Of ";
    case agCount: return "Count Of ";
    default: return {};
  }
}

// Stands in for the whole name when there is no column name to build on. Anything that is not one
// of the listed aggregates becomes plain "Expression".
std::string_view ExpressionName(uint8_t aggregate) {
  switch (aggregate) {
    case agSum: return "Sum Of Expr";
    case agRunSum: return "Running Sum Of Expr";
    case agMin: return "Min Of Expr";
    case agMax: return "Max Of Expr";
    case agAvg: return "Average Of Expr";
    case agStdDev: return "StdDev Of Expr";
    case agCount: return "Count Of Expr";
    default: return "Expression";
  }
}

// Columns as preparation sees them: a name resolves among the query's own
// source tables only. A sub-query runs once, before the statement around it
// has a row, so a column of an outer query is as unknown to it as any other
// name it does not have.
class BindingColumns : public ExpressionColumnSource {
 public:
  explicit BindingColumns(TDataQuery* query) : query_(query) {}
  bool ResolveColumn(TExpToken& column) override { return TSourceColumns(query_).ResolveColumn(column); }
  void ReadColumn(TExpToken& column, const uint8_t* record) override {
    TSourceColumns(query_).ReadColumn(column, record);
  }
  std::string ColumnTableName(const TExpToken& column) override {
    return TSourceColumns(query_).ColumnTableName(column);
  }

 private:
  // Borrowed. The object lives on the stack for a single verification and must not outlast the
  // query.
  TDataQuery* query_;
};

// HAVING before binding: only the arguments of aggregate calls are source
// columns; every other name is a result column, resolved after binding.
class AggregateArgumentColumns : public BindingColumns {
 public:
  using BindingColumns::BindingColumns;
  // Climbs the Parent links, so SetParents must have run on the tree first. In HAVING SUM(Qty) > 5
  // AND Total > 3, Qty sits below an aggregate call and is looked up in the source tables, while
  // Total is accepted untouched and left for the second pass.
  bool ResolveColumn(TExpToken& column) override {
    for (const TExpToken* p = column.Parent; p; p = p->Parent) {
      if (p->Kind == ekFunction && IsAggregateOp(p->Op)) return BindingColumns::ResolveColumn(column);
    }
    return true;
  }
};

// HAVING after binding: names are result columns. A column node that
// binding made for an aggregate call already names its result column.
class ResultColumns : public ExpressionColumnSource {
 public:
  explicit ResultColumns(TDataQuery* query) : query_(query) {}
  // Source is only compared with the addresses of the result fields and is not dereferenced unless
  // one matches, so it may still hold something else from an earlier pass. Without a match the
  // name decides, aggregates included.
  bool ResolveColumn(TExpToken& column) override {
    TResultField* f = nullptr;
    for (const auto& r : query_->ResultFields) {
      if (r.get() == column.Source) f = r.get();
    }
    if (!f) f = query_->FindResultColumn(true, column.Name, column.TableName);
    if (!f) return false;
    // From here on Source points to a TResultField, not to a TSourceTable as it does for columns
    // resolved against the source tables. Code that casts Source has to know which of the two
    // passes the tree has been through.
    column.Source = f;
    column.FieldNo = int16_t(f->ResultFieldNumber);
    column.DataType = f->ResultType;
    column.SubType = f->ResultSubType;
    column.SetValueSize(f->ResultSize);
    column.Scale = f->ResultScale;
    return true;
  }
  // There is no result row yet while the statement is being prepared, so the record is ignored and
  // the column reads as null with a zeroed value.
  void ReadColumn(TExpToken& column, const uint8_t*) override {
    column.IsNull = true;
    column.ZeroValue();
  }

 private:
  TDataQuery* query_;
};

// Rebuilds the parent links of a whole tree with a work list instead of recursion, so a long AND
// chain costs heap and not call stack. The link of the root itself is the caller's concern.
void SetParents(TExpToken* node) {
  if (!node) return;
  std::vector<TExpToken*> work{node};
  while (!work.empty()) {
    TExpToken* n = work.back();
    work.pop_back();
    n->AdoptChildren();
    for (TExpToken* c : {n->Left, n->Right})
      if (c) work.push_back(c);
    for (TExpToken* a : n->Arguments)
      if (a) work.push_back(a);
  }
}

// Turns an aggregate call node into a column node that reads result column
// `field` (Source is the TResultField, FieldNo its number); the call's
// arguments are freed.
void MakeResultColumnNode(TExpToken& node, TResultField& field) {
  for (TExpToken*& a : node.Arguments) FreeExpression(a);
  node.Arguments.clear();
  FreeExpression(node.Left);
  FreeExpression(node.Right);
  // The node is rewritten in place, so whatever pointed at the call, its parent or the root
  // pointer of the tree, now points at the column without being updated.
  node.Kind = ekColumn;
  node.Op = opNone;
  node.Name = field.ResultName;
  node.TableName.clear();
  // The address stays good when ResultFields grows or is reordered, because the vector holds
  // unique_ptrs. It is lost only when the field itself is destroyed.
  node.Source = &field;
  node.FieldNo = int16_t(field.ResultFieldNumber);
  node.DataType = field.ResultType;
  node.SubType = field.ResultSubType;
  node.SetValueSize(field.ResultSize);
  node.Scale = field.ResultScale;
}

// Lists the query itself first, then everything nested in it through sub-queries and set operands,
// at any depth.
void CollectTreeQueries(TDataQuery* q, std::vector<TDataQuery*>& out) {
  out.push_back(q);
  for (const auto& c : q->SubQueries) CollectTreeQueries(c.get(), out);
  for (const auto& c : q->SetOperands) CollectTreeQueries(c.get(), out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch

void TDataQuery::Prepare() {
  // A sub-query may read columns of the query around it: the tables of a
  // SELECT are open before its sub-queries are bound.
  if (Kind == skSelect && !SelectIdentity && !SourceTables.empty() && !SourceTables.front()->Cursor) {
    // An open cursor on the first table marks all of them as open. PrepareSelect makes the same
    // test, so the tables are not opened a second time there.
    OpenSourceTables();
  }
  // These range tests depend on the order of the statement kinds in their enumeration: a kind
  // inserted between skInsert and skDropIndex changes what is prepared here.
  if (Kind >= skInsert && Kind <= skDelete) PrepareChangeSubQueries();
  // Inner queries are finished before the outer one. PrepareSelect compares its columns with those
  // of its set operands, and the column of an IN condition takes its type from the sub-query's
  // first result column, so both need bound ResultFields.
  for (const auto& q : SubQueries) q->Prepare();
  for (const auto& q : SetOperands) q->Prepare();
  if (Kind == skSelect) {
    PrepareSelect();
    PlaceAhead();
    PrepareGeneration();
  }
  // Data changes, definitions and maintenance (change_prepare.cpp).
  if (Kind >= skInsert && Kind <= skDropIndex) PrepareChangeStatement();
}

// The select list is bound first because GROUP BY, HAVING and ORDER BY all refer to result
// columns. The path then splits: a live result keeps the source cursor and returns early, while a
// canned one goes through join planning and ends with a result table of its own.
void TDataQuery::PrepareSelect() {
  if (SelectIdentity) {
    OpenResultTable();
    CreateResultTable();
    return;
  }
  if (Distinct && HasGroupBy) Distinct = false;
  if (!SourceTables.empty() && !SourceTables.front()->Cursor) OpenSourceTables();
  // Each execution of a join reads its small tables whole (see RunSelect):
  // the memory it reads them into is the statement's from here on.
  if (Joined) {
    for (const auto& t : SourceTables) {
      // Remote cursors, tables that are not open and tables without a data file are passed over.
      TDataTable* table = t->Cursor && !t->Cursor->IsRemote() ? t->Cursor->GetTable() : nullptr;
      if (table && table->DataFile()) table->DataFile()->ReserveWholeFile();
    }
  }

  // SELECT ... INTO t FROM t would empty its own source before reading it.
  if (!TargetTable.empty()) {
    // A temporary source table, used only to split the INTO name into database and table the same
    // way as the names it is compared with.
    TSourceTable target(this);
    target.SetTableName(TargetTable);
    std::vector<TDataQuery*> queries;
    CollectTreeQueries(this, queries);
    // The whole tree is searched, so a target that is read only in a sub-query or in a UNION
    // operand is refused as well. The error points at the place where that table is read.
    for (TDataQuery* q : queries) {
      for (const auto& t : q->SourceTables) {
        if (SameNameText(t->DatabaseName, target.DatabaseName) && SameNameText(t->TableName, target.TableName)) {
          Verifier().RaiseErrorAt(
              t->Line, t->Column,
              "The table " + target.TableName + " cannot be the INTO table of a statement that reads it");
        }
      }
    }
  }

  BindSelectList();
  if (!HasGroupBy) {
    if (HasHaving && HavingCondition) {
      Verifier().RaiseErrorAtNode(*HavingCondition, "A GROUP BY clause must exist in order to use the HAVING clause");
    }
    // An aggregate query without GROUP BY, such as SELECT COUNT(*) FROM t, is run as one group.
    // HasGroupBy is switched on only after BindSelectList, which needs the original value to
    // detect a missing clause; SingleGroupRow then records that there are no GROUP BY items to
    // bind.
    SingleGroupRow = IsSingleGroup();
    if (SingleGroupRow) HasGroupBy = true;
    Plan.AggregateFromIndex = IsIndexAggregate();
  }
  if (HasOrderBy) BindOrderBy();
  // A first match against the driver as it stands now. The canned path below either clears this
  // result or works it out again after the joins have been rearranged.
  MatchOrderByIndex();

  if (CanBeLive()) {
    ResultLive = true;
    ResultIsSourceCursor = true;
    if (HasWhere) {
      // Verification comes first because it resolves the columns that ExtractJoinConditions finds
      // in the tree.
      VerifyWhere();
      ExtractJoinConditions();
    }
    OpenIdentityTables();
    SetLiveResultFields();
    return;
  }

  ResultLive = false;
  ResultIsSourceCursor = false;
  AllocRecordBuffers();
  ChainSourceTables();
  AddJoinExpressions();
  ReverseRightJoins();
  LiftCartesianJoins();
  if (HasWhere) {
    VerifyWhere();
    ExtractJoinConditions();
  }
  if (HasHaving) {
    // HAVING takes three steps. The first pass types the arguments of aggregate calls against the
    // source tables, so that BindHaving can compare each call with the select items. BindHaving
    // turns the calls into result column nodes, and the second pass resolves the remaining names
    // to result columns and types the condition again.
    VerifyHaving(false);
    BindHaving();
    VerifyHaving(true);
  }
  SortSourceTables();
  NumberSourceTables();
  RemoveRedundantJoins();
  // A single group row has HasGroupBy set but no items, so it skips the binding and can still
  // reach the DISTINCT check.
  if (HasGroupBy && !SingleGroupRow) {
    BindGroupBy();
  } else if (Distinct) {
    CheckDistinct();
  }
  if (Plan.HasScanCondition) VerifyScanCondition();
  bool has_joins = false;
  for (const auto& t : SourceTables) has_joins |= !t->Joins.empty();
  if (has_joins) {
    VerifyJoinConditions();
    SplitJoinConditions();
    if (HasWhere) ExtractJoinConditions();
  }
  // A last check of the join tree, after every step that reorders, removes or splits joins.
  // Without a driver table the error has no position and is reported at 0, 0.
  if (!JoinTreeSound()) {
    const TSourceTable* driver = FirstSourceTable();
    Verifier().RaiseErrorAt(driver ? driver->Line : 0, driver ? driver->Column : 0,
                            "Internal error: join optimization error");
  }
  // The ORDER BY index is looked for once the driver is known for good; the
  // canned table's own primary index gives the order unless TOP can stop
  // the walk early.
  if (TopCount == -1) {
    Plan.OrderByIndex = false;
  } else {
    MatchOrderByIndex();
  }
  OpenResultTable();
  CreateResultTable();
  OpenIdentityTables();
}

// ---------------------------------------------------------------------------
// The select list

void TDataQuery::ExpandTableColumns(TSourceTable& table, size_t position, int32_t line, int32_t column,
                                    std::vector<std::unique_ptr<TResultField>>& into) {
  (void)position;
  // A table that is not open adds no columns.
  if (!table.Cursor) return;
  const uint32_t count = table.Cursor->GetFieldCount();
  // Positions start at 1 and give the order of the expanded columns. The field number stored below
  // comes from the descriptor and need not equal the position.
  for (uint32_t p = 1; p <= count; ++p) {
    const FieldDescriptor* d = table.Cursor->GetTableFieldDescriptorByPosition(p);
    if (!d || d->IsHidden()) continue;
    auto f = std::make_unique<TResultField>(this);
    f->SourceTable = &table;
    f->TableQualifier = table.CorrelationName;
    f->Name = d->name;
    f->SourceFieldNumber = uint16_t(d->number);
    f->SourceText = d->name;
    // Provisional values: BindSelectList sets the type, size and scale again from the token once
    // it has been verified.
    f->ValueType = d->data_type;
    f->ValueSubType = d->sub_type;
    f->ValueSize = d->physical_size;
    f->ValueScale = d->decimals;
    // Gives the expanded column an expression like that of a written one, so verification and
    // error reporting need no special case. It carries the position of the star, which is where an
    // error in any of its columns will point.
    auto* token = new TExpToken();
    token->Kind = ekColumn;
    token->Name = d->name;
    token->Text = d->name;
    token->TableName = table.CorrelationName;
    token->Line = line;
    token->Column = column;
    f->Expression = token;
    into.push_back(std::move(f));
  }
}

// Makes room for the suffix by shortening the name, so the result stays within 60 characters.
// "Total" with counter 2 gives "Total_2"; a name of 60 characters with counter 1 is first cut to
// 58, as "_1" takes two.
std::string TDataQuery::NumberedName(std::string_view name, uint32_t counter) {
  const std::string suffix = "_" + std::to_string(counter);
  std::string base(name);
  if (base.size() + suffix.size() > kResultNameLength) base = RightText(base, long(kResultNameLength - suffix.size()));
  return base + suffix;
}

// An alias wins; otherwise the name comes from the column, with a prefix for an aggregate, or from
// the generic expression names. Clashes are then numbered away: three unnamed expressions become
// "Expression", "Expression_1" and "Expression_2".
std::string TDataQuery::MakeResultName(std::string_view base, std::string_view alias, size_t column,
                                       uint8_t aggregate) const {
  std::string name = RightText(alias, long(kResultNameLength));
  if (name.empty()) {
    if (!base.empty()) {
      name = aggregate == agNone ? std::string(base) : std::string(AggregatePrefix(aggregate)) + std::string(base);
    } else {
      name = std::string(ExpressionName(aggregate));
    }
    // Cut here, not when the descriptor is written, so that the uniqueness
    // below judges the name the table will carry.
    if (name.size() > kResultNameLength) name.resize(kResultNameLength);
  }

  // Every name the result table will carry besides the columns before this
  // one: the system fields and the hidden columns of AVG, STDDEV and
  // INTERSECT, numbered after the select list.
  std::vector<std::string> taken{"RecordID", "RecordHash"};
  // The first hidden column gets the number after the last result field. With three result fields,
  // one of them AVG and another STDDEV, the reserved names are Sys__Avg__Count4,
  // Sys__StdDev__Count5 and Sys__StdDev__Sum6. Changing the order of these loops would change the
  // numbers.
  uint32_t next = uint32_t(ResultFields.size());
  for (const auto& f : ResultFields) {
    if (f->Aggregate == agAvg) taken.push_back("Sys__Avg__Count" + std::to_string(++next));
  }
  for (const auto& f : ResultFields) {
    if (f->Aggregate == agStdDev) {
      taken.push_back("Sys__StdDev__Count" + std::to_string(++next));
      taken.push_back("Sys__StdDev__Sum" + std::to_string(++next));
    }
  }
  for (const auto& o : SetOperands) {
    if (o->SetOperation == soIntersect || o->SetOperation == soIntersectAll) {
      taken.push_back("Sys__Intersect__Mark" + std::to_string(++next));
      // One mark column serves the whole statement, however many INTERSECT operands it has.
      break;
    }
  }
  // Only earlier columns count, so the first holder of a name keeps it and later ones are
  // numbered. This requires the columns to be named in list order.
  for (size_t i = 0; i < column && i < ResultFields.size(); ++i) taken.push_back(ResultFields[i]->ResultName);

  // Each attempt starts from the original name, so the suffixes do not pile up: X_1 is followed by
  // X_2, not by X_1_2.
  const std::string first = name;
  uint32_t counter = 0;
  for (;;) {
    bool clash = false;
    for (const std::string& t : taken) {
      if (SameNameText(t, name)) {
        clash = true;
        break;
      }
    }
    if (!clash) return name;
    name = NumberedName(first, ++counter);
  }
}

// An automatic name is discarded and made anew rather than taken for an alias. Needs Name,
// CountRows and Aggregate to be final, and the columns before this one to be named.
void TDataQuery::NameResultColumn(size_t index) {
  TResultField& f = *ResultFields[index];
  const std::string alias = f.AutoName ? std::string() : f.ResultName;
  std::string base;
  if (f.Aggregate != agNone) {
    // By now the Name of a COUNT(*) item has been replaced by a real field name, so CountRows is
    // what brings the star back and gives "Count Of *". An aggregate over an expression leaves the
    // base empty and becomes, for example, "Sum Of Expr".
    base = f.CountRows ? std::string("*") : (f.IsExpression ? std::string() : f.Name);
  } else {
    base = f.IsExpression ? std::string() : f.Name;
  }
  f.ResultName = MakeResultName(base, alias, index, f.Aggregate);
}

void TDataQuery::BindSelectList() {
  TExpressionVerifier& verifier = Verifier();
  // Hidden aggregate columns go behind the written items, so visible columns keep the numbers 1 to
  // n that ORDER BY and GROUP BY may use. The source list is emptied because its entries have been
  // moved out.
  for (auto& a : AggregateFields) ResultFields.push_back(std::move(a));
  AggregateFields.clear();

  // Stars, in list order: t.* expands one table, * every table in the order
  // the tables were written.
  std::vector<std::unique_ptr<TResultField>> expanded;
  for (auto& f : ResultFields) {
    // COUNT(*) also carries the name "*", but it is an aggregate and must not be expanded.
    if (f->Name != "*" || f->Aggregate != agNone) {
      expanded.push_back(std::move(f));
      continue;
    }
    if (f->Alias) verifier.RaiseErrorAtNode(*f->Alias, "Invalid use of column correlation name " + f->Alias->Name);
    const int32_t line = f->Expression ? f->Expression->Line : 0;
    const int32_t column = f->Expression ? f->Expression->Column : 0;
    if (!f->TableQualifier.empty()) {
      int32_t unused = 0;
      TSourceTable* t = FindColumnTable(f->TableQualifier, "*", unused, false);
      if (!t) verifier.RaiseExpectedKind(*f->Expression, {ekColumn});
      ExpandTableColumns(*t, expanded.size(), line, column, expanded);
    } else {
      std::vector<TSourceTable*> written;
      for (const auto& t : SourceTables) written.push_back(t.get());
      // Sorts a list of pointers, so SourceTables keeps its own order.
      std::stable_sort(written.begin(), written.end(),
                       [](const TSourceTable* a, const TSourceTable* b) { return a->Position < b->Position; });
      for (TSourceTable* t : written) ExpandTableColumns(*t, expanded.size(), line, column, expanded);
    }
  }
  ResultFields = std::move(expanded);
  if (ResultFields.size() > kMaxResultColumns) {
    // Index 1024 is the 1025th column, the first one over the limit, and the error points there.
    const TResultField& f = *ResultFields[kMaxResultColumns];
    if (f.Expression) verifier.RaiseErrorAtNode(*f.Expression, "Maximum number of columns (1024) exceeded");
    verifier.RaiseErrorAt(0, 0, "Maximum number of columns (1024) exceeded");
  }

  // Types.
  HasBlobColumns = false;
  HasBlobExpression = false;
  BindingColumns columns(this);
  verifier.SetColumnResolver(&columns);
  // The verifier belongs to the statement and outlives the local resolver. The guard clears the
  // pointer on every way out, including a raised error, so that it cannot be left dangling. It is
  // declared after the resolver and therefore destroyed before it.
  struct ResetResolver {
    TExpressionVerifier& v;
    ~ResetResolver() { v.SetColumnResolver(nullptr); }
  } reset{verifier};
  for (auto& fp : ResultFields) {
    TResultField& f = *fp;
    if (!f.Expression) continue;
    TExpToken& e = *f.Expression;
    verifier.Verify(e, false, true);
    // For an aggregate item the Value fields describe the argument and the Result fields the call:
    // COUNT(Name) reads a value of Name's type but yields a count. A call without an argument gets
    // dtNull.
    if (f.Aggregate != agNone && e.Kind == ekFunction && IsAggregateOp(e.Op)) {
      const TExpToken* arg = e.GetArgument(0);
      f.ValueType = arg ? arg->DataType : uint8_t(dtNull);
      f.ValueSubType = arg ? arg->SubType : uint8_t(dstNone);
      f.ValueSize = uint16_t(std::min<uint32_t>(arg ? arg->Size : 0, 0xFFFF));
      f.ValueScale = arg ? arg->Scale : 0;
    } else {
      f.ValueType = e.DataType;
      f.ValueSubType = e.SubType;
      // Clamped before the cast to 16 bits. A size of 65540 would otherwise wrap to 4 and look
      // like a short column; clamped, it becomes 65535 and is then capped at 513 below.
      f.ValueSize = uint16_t(std::min<uint32_t>(e.Size, 0xFFFF));
      f.ValueScale = e.Scale;
    }
    f.ResultType = e.DataType;
    f.ResultSubType = e.SubType;
    f.ResultSize = uint16_t(std::min<uint32_t>(e.Size, 0xFFFF));
    f.ResultScale = e.Scale;
    f.ValueSize = std::min(f.ValueSize, kMaxResultStringSize);
    f.ResultSize = std::min(f.ResultSize, kMaxResultStringSize);
    if (f.ValueType == dtBlob) {
      HasBlobColumns = true;
      if (f.IsExpression) HasBlobExpression = true;
    }
    switch (f.ValueType) {
      case dtString:
        // The size includes the terminator, so 1 or less leaves no room for a character. Such a
        // column is given the largest string size.
        if (f.ValueSize <= 1) f.ValueSize = f.ResultSize = kMaxResultStringSize;
        break;
      case dtBytes:
      case dtVarBytes:
        // Tests the size before clamping. Bytes over the limit are an error, whereas an oversized
        // string is capped.
        if (e.Size > kMaxResultBytesSize) {
          verifier.RaiseErrorAtNode(e, "Maximum field size (512) exceeded for column expression " + f.SourceText);
        }
        if (f.ValueSize == 0) f.ValueSize = f.ResultSize = kMaxResultBytesSize;
        break;
      default:
        // A bare NULL has no type that a result column could take.
        if (e.Kind == ekConstant && e.DataType == dtNull) verifier.RaiseErrorAtNode(e, "Invalid column expression");
        break;
    }
  }

  // Binding and naming.
  HasAggregateItems = false;
  HasNonAggregateItems = false;
  for (size_t i = 0; i < ResultFields.size(); ++i) {
    TResultField& f = *ResultFields[i];
    // Result numbers count from 1, so code that looks up a field by its number subtracts 1.
    f.ResultFieldNumber = uint16_t(i + 1);
    int32_t field_no = 0;
    if (f.Aggregate != agNone) {
      HasAggregateItems = true;
      // COUNT(*) is tied to the first field of its table, so the item has a real source table and
      // field like any other. CountRows remembers that rows are to be counted and not the values
      // of that field.
      if (f.Name == "*") {
        f.CountRows = true;
        TSourceTable* t = FindColumnTable(f.TableQualifier, "*", field_no, false);
        if (!t) verifier.RaiseExpectedKind(*f.Expression, {ekColumn});
        f.SourceTable = t;
        f.TableQualifier = t->CorrelationName;
        int32_t first = 0;
        std::string first_name;
        t->GetFirstField(first, first_name);
        f.SourceFieldNumber = uint16_t(first);
        f.Name = first_name;
      } else if (f.IsExpression) {
        // The table of the expression's first column, or the driver.
        const TExpToken* c = f.Expression ? FindFirstColumn(f.Expression->GetArgument(0)) : nullptr;
        // The cast relies on Source still being the TSourceTable stored by verification.
        // ReplaceAggregateCalls puts TResultField pointers there, which is why it runs only after
        // this loop.
        f.SourceTable = c && c->Source ? static_cast<TSourceTable*>(c->Source) : FirstSourceTable();
        if (f.SourceTable && f.SourceTable->Query != this) f.SourceTable = FirstSourceTable();
        if (f.SourceTable) f.TableQualifier = f.SourceTable->CorrelationName;
      } else {
        TSourceTable* t = FindColumnTable(f.TableQualifier, f.Name, field_no, true);
        if (!t) verifier.RaiseExpectedKind(*f.Expression, {ekColumn});
        f.SourceTable = t;
        f.TableQualifier = t->CorrelationName;
        f.SourceFieldNumber = uint16_t(field_no);
      }
    } else {
      // An expression counts as non-aggregate only if it uses a column outside an aggregate call.
      // SELECT COUNT(*), 1 therefore passes without GROUP BY, while SELECT COUNT(*), Name does
      // not.
      if (!f.IsExpression || HasColumnOutsideAggregate(f.Expression)) HasNonAggregateItems = true;
      if (f.IsExpression) {
        const TExpToken* c = FindFirstColumn(f.Expression);
        f.SourceTable = c && c->Source ? static_cast<TSourceTable*>(c->Source) : FirstSourceTable();
        if (f.SourceTable && f.SourceTable->Query != this) f.SourceTable = FirstSourceTable();
        if (f.SourceTable) f.TableQualifier = f.SourceTable->CorrelationName;
      } else {
        // A column the verifier resolved names its table already.
        TSourceTable* t = f.Expression && f.Expression->Source
                              ? static_cast<TSourceTable*>(f.Expression->Source)
                              : FindColumnTable(f.TableQualifier, f.Name, field_no, true);
        if (!t || t->Query != this) verifier.RaiseExpectedKind(*f.Expression, {ekColumn});
        // When the table came from the token, no lookup was made and field_no is still 0; the
        // verifier's number fills it in.
        if (f.Expression && f.Expression->FieldNo != 0) field_no = f.Expression->FieldNo;
        f.SourceTable = t;
        f.TableQualifier = t->CorrelationName;
        f.SourceFieldNumber = uint16_t(field_no);
      }
    }
    NameResultColumn(i);
  }

  // Waits until all columns are bound, because the replaced nodes copy the name and number of
  // hidden columns at the end of the list. In SELECT SUM(a) / COUNT(b) the hidden columns are 2
  // and 3, and the expression becomes column 2 divided by column 3.
  if (HasAggregateExpression) {
    for (auto& f : ResultFields) {
      if (f->HasAggregates && f->Expression) ReplaceAggregateCalls(f->Expression);
    }
  }

  if (HasAggregateItems && HasNonAggregateItems && !HasGroupBy) {
    for (const auto& f : ResultFields) {
      // Points the error at the first item that is an aggregate or contains one.
      if (f->Aggregate != agNone || f->HasAggregates) {
        verifier.RaiseErrorAtNode(*f->Expression,
                                  "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
      }
    }
  }

  if (SubQueryRole == sqrInSubQuery && ResultFields.size() > 1 && ResultFields[1]->Expression) {
    verifier.RaiseErrorAtNode(*ResultFields[1]->Expression,
                              "The number of columns in an IN sub-query cannot be more than 1");
  }

  // Set operands: as many visible columns, compatible column by column.
  auto visible = [](const TDataQuery& q) {
    std::vector<TResultField*> v;
    for (const auto& f : q.ResultFields)
      if (!f->HiddenAggregate) v.push_back(f.get());
    return v;
  };
  const std::vector<TResultField*> own = visible(*this);
  for (const auto& o : SetOperands) {
    const std::vector<TResultField*> theirs = visible(*o);
    if (theirs.size() != own.size()) {
      // With too many columns the error points at the first surplus one: for 2 against 3 that is
      // theirs[2]. With too few it points at the operand's last column.
      const TResultField* at =
          theirs.size() > own.size() ? theirs[own.size()] : (theirs.empty() ? nullptr : theirs.back());
      const std::string m =
          "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation must match";
      if (at && at->Expression) verifier.RaiseErrorAtNode(*at->Expression, m);
      verifier.RaiseErrorAt(0, 0, m);
    }
    // Without ALL, these operations have to compare rows to find duplicates or matches, which is
    // not supported for BLOB values.
    const bool distinct_merge =
        o->SetOperation == soUnion || o->SetOperation == soIntersect || o->SetOperation == soExcept;
    if (distinct_merge && HasBlobColumns) {
      for (const TResultField* f : own) {
        if (f->ResultType == dtBlob && f->Expression) {
          verifier.RaiseErrorAtNode(*f->Expression,
                                    "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL "
                                    "clause on queries containing BLOB columns");
        }
      }
    }
    for (size_t i = 0; i < own.size(); ++i) {
      if (!own[i]->Expression || !theirs[i]->Expression) continue;
      verifier.CheckCompatibleOperand(*own[i]->Expression, *theirs[i]->Expression, true);
      if (own[i]->Expression->DataType == dtBlob || theirs[i]->Expression->DataType == dtBlob) {
        verifier.RequireBlobOperand(*own[i]->Expression);
        verifier.RequireBlobOperand(*theirs[i]->Expression);
      }
    }
  }
}

// Changes the tree in place so that each aggregate call reads its hidden result column. A call for
// which no column is found stays as it is.
void TDataQuery::ReplaceAggregateCalls(TExpToken* tree) {
  if (!tree) return;
  std::vector<TExpToken*> work{tree};
  while (!work.empty()) {
    TExpToken* n = work.back();
    work.pop_back();
    if (n->Kind == ekFunction && IsAggregateOp(n->Op)) {
      // The parser made a hidden column for this call and left it in Source.
      TResultField* hidden = nullptr;
      for (const auto& f : ResultFields) {
        if (f.get() == n->Source) hidden = f.get();
      }
      // If Source does not name a result field, a field with an equal expression serves as well.
      if (!hidden) hidden = FindResultExpression(n);
      if (hidden) MakeResultColumnNode(*n, *hidden);
      // The arguments of a replaced call have been freed, so the walk must not go below it.
      continue;
    }
    if (n->Left) work.push_back(n->Left);
    if (n->Right) work.push_back(n->Right);
    for (TExpToken* a : n->Arguments)
      if (a) work.push_back(a);
  }
}

// The first match in list order wins, so a written SUM(Qty) is preferred to a hidden column with
// the same expression.
TResultField* TDataQuery::FindResultExpression(const TExpToken* tree) const {
  for (const auto& f : ResultFields) {
    if (f->Expression && ExpressionsEqual(f->Expression, tree)) return f.get();
  }
  return nullptr;
}

// A qualified name matches only the source table and column; an unqualified one may also match the
// result name, and that test ignores include_aggregates. For SELECT SUM(Qty), Qty with aggregates
// excluded, Qty finds column 2, while SUM(Qty) AS Total is still found as Total. The first match
// is returned and ambiguity is not reported.
TResultField* TDataQuery::FindResultColumn(bool include_aggregates, std::string_view name,
                                           std::string_view qualifier) const {
  for (const auto& f : ResultFields) {
    const bool aggregate_ok = include_aggregates || f->Aggregate == agNone;
    if (!qualifier.empty()) {
      if (aggregate_ok && SameNameText(f->TableQualifier, qualifier) && SameNameText(f->Name, name)) return f.get();
    } else if ((aggregate_ok && SameNameText(f->Name, name)) || SameNameText(f->ResultName, name)) {
      return f.get();
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// HAVING, GROUP BY, ORDER BY, DISTINCT

void TDataQuery::BindHaving() {
  if (!HavingCondition) return;
  // Every aggregate call is bound, also inside function calls and the
  // BETWEEN, LIKE and IN forms: HAVING ABS(SUM(x)) > 5 tests the sum.
  std::vector<TExpToken*> work{HavingCondition};
  while (!work.empty()) {
    TExpToken* n = work.back();
    work.pop_back();
    if (n->Kind == ekFunction && IsAggregateOp(n->Op)) {
      // Compares whole expressions, so the argument columns must already have been resolved by the
      // first VerifyHaving pass.
      TResultField* f = FindResultExpression(n);
      if (!f) Verifier().RaiseErrorAtNode(*n, "Expression in HAVING clause not found in source columns");
      MakeResultColumnNode(*n, *f);
      continue;
    }
    if (n->Left) work.push_back(n->Left);
    if (n->Right) work.push_back(n->Right);
    for (TExpToken* a : n->Arguments)
      if (a) work.push_back(a);
  }
}

void TDataQuery::VerifyHaving(bool bound) {
  if (!HavingCondition) return;
  TExpressionVerifier& verifier = Verifier();
  AggregateArgumentColumns before(this);
  ResultColumns after(this);
  if (bound) {
    verifier.SetColumnResolver(&after);
  } else {
    verifier.SetColumnResolver(&before);
  }
  struct ResetResolver {
    TExpressionVerifier& v;
    ~ResetResolver() { v.SetColumnResolver(nullptr); }
  } reset{verifier};
  // Done on both passes: the first resolver climbs the parent links, and BindHaving has changed
  // the tree before the second.
  SetParents(HavingCondition);
  verifier.Verify(*HavingCondition, true, true);
  verifier.CheckOperandType(*HavingCondition, type_sets::kBool, true);
}

// Gives each GROUP BY or ORDER BY item the number of a result column. An item written as a
// constant already holds its number and is only checked; any other is looked up by name. Needs a
// bound select list.
void TDataQuery::BindOrderItems(bool group_by) {
  TExpressionVerifier& verifier = Verifier();
  const std::string what = group_by ? "GROUP BY" : "ORDER BY";
  const size_t limit = group_by ? kMaxGroupByItems : kMaxOrderByItems;
  const size_t count = group_by ? GroupByFields.size() : OrderByFields.size();
  for (size_t i = 0; i < count; ++i) {
    TExpToken* e = group_by ? GroupByFields[i]->Expression : OrderByFields[i]->Expression;
    // A reference, so the number found by name below is stored in the item itself.
    uint16_t& number = group_by ? GroupByFields[i]->ResultFieldNumber : OrderByFields[i]->ResultFieldNumber;
    const std::string& name = group_by ? GroupByFields[i]->Name : OrderByFields[i]->Name;
    const std::string& qualifier = group_by ? GroupByFields[i]->TableQualifier : OrderByFields[i]->TableQualifier;
    // Reached only when there is an item beyond the limit, and the error points at that item.
    if (i == limit) {
      const std::string m = "Maximum number of " + what + " columns (" + std::to_string(limit) + ") exceeded";
      if (e) verifier.RaiseErrorAtNode(*e, m);
      verifier.RaiseErrorAt(0, 0, m);
    }
    const bool by_number = e && e->Kind == ekConstant;
    if (by_number) {
      // Hidden columns stand after the visible ones and cannot be chosen by number: with two
      // visible and one hidden column, ORDER BY 3 is refused.
      size_t visible = 0;
      for (const auto& f : ResultFields) visible += f->HiddenAggregate ? 0 : 1;
      if (number < 1 || number > visible) verifier.RaiseExpected(*e, "column number");
      if (ResultFields[number - 1]->ValueType == dtBlob) {
        verifier.RaiseErrorAtNode(*e, "Invalid " + what + " BLOB column number");
      }
    } else {
      TResultField* f = FindResultColumn(false, name, qualifier);
      if (!f) {
        if (e) verifier.RaiseExpected(*e, "column name");
        verifier.RaiseErrorAt(0, 0, "Expected column name");
      }
      number = f->ResultFieldNumber;
      if (f->ValueType == dtBlob && e) verifier.RaiseErrorAtNode(*e, "Invalid " + what + " BLOB column name");
    }
  }
}

void TDataQuery::BindOrderBy() { BindOrderItems(false); }
void TDataQuery::BindGroupBy() { BindOrderItems(true); }

void TDataQuery::CheckDistinct() {
  for (const auto& f : ResultFields) {
    if (f->ValueType == dtBlob && f->Expression)
      Verifier().RaiseErrorAtNode(*f->Expression, "Invalid DISTINCT BLOB column");
  }
}

// Describes the ORDER BY list as an index and looks for one like it on the driver table. The
// outcome of an earlier call is cleared first, since the driver may have changed in between. Every
// early return leaves the plan without an ORDER BY index.
void TDataQuery::MatchOrderByIndex() {
  Plan.OrderByIndex = false;
  Plan.OrderIndexNumber = 0;
  OrderByExpression = false;
  if (OrderByFields.empty()) return;
  TSourceTable* driver = FirstSourceTable();
  IndexDescriptor wanted;
  wanted.case_insensitive = OrderByNoCase ? 1 : 0;
  bool any_descending = false;
  bool driver_only = true;
  for (size_t i = 0; i < OrderByFields.size(); ++i) {
    const TOrderByField& o = *OrderByFields[i];
    if (o.ResultFieldNumber < 1 || o.ResultFieldNumber > ResultFields.size()) return;
    const TResultField& r = *ResultFields[o.ResultFieldNumber - 1];
    if (r.IsExpression || r.Aggregate != agNone) {
      // An index holds stored fields only, so a computed or aggregated column rules it out, and
      // the flag records why.
      OrderByExpression = true;
      return;
    }
    // Only the driver's columns are in the driver's index.
    if (r.SourceTable != driver) driver_only = false;
    // Keeps the writes inside the descriptor's arrays. A longer list is rejected after the loop.
    if (i < kMaxIndexFields) {
      wanted.fields[i] = int16_t(r.SourceFieldNumber);
      wanted.field_descending[i] = o.Descending ? 1 : 0;
    }
    any_descending |= o.Descending;
  }
  // Rows merged from set operands do not follow the order of any one table's index.
  if (!SetOperands.empty() || !driver_only || !driver || !driver->Cursor) return;
  if (OrderByFields.size() > kMaxIndexFields) return;
  wanted.field_count = uint8_t(OrderByFields.size());
  wanted.descending = any_descending ? 1 : 0;
  TDataCursor& c = *driver->Cursor;
  const uint32_t last = std::min<uint32_t>(c.GetSecondaryIndexCount(), kMaxSecondaryIndexes);
  // Number 0 is the primary index and the secondary ones follow. The first match is taken, so the
  // primary is preferred.
  for (uint32_t n = 0; n <= last; ++n) {
    const IndexDescriptor& d = c.GetIndexDef(uint8_t(n));
    // The implicit ORDER BY 1 of an IN sub-query takes either direction.
    const bool match = c.IndexMatchesFields(wanted, d, !ImplicitOrderBy, true);
    if (match) {
      Plan.OrderByIndex = true;
      Plan.OrderIndexNumber = uint8_t(n);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Conditions

namespace {

// The column of an IN sub-query stands for the sub-query's first result
// column; it is typed from it before the condition is verified.
void TypeSubQueryColumns(TExpToken* tree) {
  // Relies on Prepare having bound the sub-queries first. A holder without a bound sub-query is
  // left untouched.
  if (!tree) return;
  std::vector<TExpToken*> work{tree};
  while (!work.empty()) {
    TExpToken* n = work.back();
    work.pop_back();
    if (n->Kind == ekExtended && (n->Op == opInSubQuery || n->Op == opNotInSubQuery)) {
      TExpToken* holder = n->GetArgument(1);
      auto* sub = holder ? dynamic_cast<TDataQuery*>(holder->SubQuery) : nullptr;
      if (sub && !sub->ResultFields.empty()) {
        const TResultField& f = *sub->ResultFields.front();
        holder->DataType = f.ResultType;
        holder->SubType = f.ResultSubType;
        holder->SetValueSize(f.ResultSize);
        holder->Scale = f.ResultScale;
        holder->FieldNo = int16_t(f.ResultFieldNumber);
      }
    }
    if (n->Left) work.push_back(n->Left);
    if (n->Right) work.push_back(n->Right);
    for (TExpToken* a : n->Arguments)
      if (a) work.push_back(a);
  }
}

}  // namespace

namespace {

// Shared by WHERE, scan and join conditions; a missing condition is accepted. The IN columns must
// be typed before Verify, which otherwise would have no type to check the left side against. The
// final check requires the whole condition to be boolean.
void VerifyCondition(TDataQuery& q, TExpToken* tree) {
  if (!tree) return;
  TExpressionVerifier& verifier = q.Verifier();
  BindingColumns columns(&q);
  verifier.SetColumnResolver(&columns);
  struct ResetResolver {
    TExpressionVerifier& v;
    ~ResetResolver() { v.SetColumnResolver(nullptr); }
  } reset{verifier};
  TypeSubQueryColumns(tree);
  SetParents(tree);
  tree->Detach();
  verifier.Verify(*tree, true, true);
  verifier.CheckOperandType(*tree, type_sets::kBool, true);
}

}  // namespace

void TDataQuery::VerifyWhere() { VerifyCondition(*this, WhereCondition); }
void TDataQuery::VerifyScanCondition() { VerifyCondition(*this, Plan.ScanCondition); }
void TDataQuery::VerifyJoinConditions() {
  for (const auto& t : SourceTables) {
    // Each join condition is a tree of its own and is verified separately, with all tables of the
    // query visible to it.
    for (const auto& j : t->Joins) VerifyCondition(*this, j->Condition);
  }
}

}  // namespace kvdb

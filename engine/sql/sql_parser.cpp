// The SQL parser, part one: the statement kind, SELECT with all its clauses
// and the set operations. The parser is recursive descent over the
// statement's TExpressionParser, which also parses every expression inside a
// clause with the forms that clause allows. Sub-queries come back here
// through ParseSubQuery; their nesting is bounded (kMaxQueryNesting) as the
// expression parser bounds its own.
#include <charconv>

#include "engine/core/locales.h"
#include "engine/expr/parser.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/expr/verifier.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_parser_internal.h"

namespace kvdb {

using namespace sql_parser;

namespace {

// Words that end a table entry of a source list instead of naming its
// correlation. Join words are never aliases, so FULL JOIN cannot turn into an
// inner join of a table aliased FULL.
constexpr std::string_view kJoinWords[] = {"JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS", "OUTER", "NATURAL"};
// Clause words that may directly follow a table in a SELECT. If one were left out, IsBareAlias
// would take it as the correlation name: without ORDER here, "FROM t ORDER BY a" would name the
// table ORDER and then stop at BY. A new tail clause of SELECT needs its first word in this list.
constexpr std::string_view kSelectEntryEnd[] = {"EXCLUSIVE",
                                                "WHERE",
                                                "ORDER",
                                                "GROUP",
                                                "HAVING",
                                                "TOP",
                                                "RANGE",
                                                "ENCRYPTED",
                                                "LOCALE",
                                                "NOJOINOPTIMIZE",
                                                "JOINOPTIMIZECOSTS",
                                                "UNION",
                                                "INTERSECT",
                                                "EXCEPT"};
constexpr std::string_view kChangeEntryEnd[] = {"EXCLUSIVE", "WHERE", "COMMIT", "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS"};

}  // namespace

bool sql_parser::IsAnyKeyword(const TExpressionParser& p, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (p.IsKeyword(w)) return true;
  }
  return false;
}

// Tests the current token without consuming it, so the caller can still read it as the next
// clause. The words to refuse depend on what can follow the table in that context.
// ParseSourceTable does not ask here after AS, where it accepts whatever name token comes next.
bool sql_parser::IsBareAlias(const TExpressionParser& p, uint8_t context) {
  if (!p.IsNameToken()) return false;
  for (std::string_view w : kJoinWords) {
    if (p.IsKeyword(w)) return false;
  }
  switch (context) {
    case kSourceSelect:
    case kSourceInsertSelect:
      for (std::string_view w : kSelectEntryEnd) {
        if (p.IsKeyword(w)) return false;
      }
      // COMMIT ends the entry just for the SELECT of an INSERT. In a plain SELECT, "FROM t COMMIT"
      // makes COMMIT the correlation name.
      return !(context == kSourceInsertSelect && p.IsKeyword("COMMIT"));
    case kSourceChange:
      for (std::string_view w : kChangeEntryEnd) {
        if (p.IsKeyword(w)) return false;
      }
      return true;
    default:  // after JOIN: ON follows the table
      // Clause words such as WHERE are not refused here, as no clause can start before ON: "JOIN b
      // WHERE" takes WHERE as the name and then stops at the missing ON.
      return !p.IsKeyword("EXCLUSIVE") && !p.IsKeyword("ON") && !p.IsKeyword("JOINOPTIMIZECOSTS");
  }
}

// ---- the statement kind ----

void TDataQuery::ParseSubQuery(TExpressionParser& parser, ExpressionStatement* parent) {
  // The cast yields null when the parent is null or is not a TDataQuery, and this query is then
  // parsed as one without a parent.
  ParseStatement(dynamic_cast<TDataQuery*>(parent));
}

// Finds the statement kind from its first words, then hands over to the parser of that kind. Each
// branch must stop with the last word it recognised still current, because the single NextToken
// after the branches steps over it. So ParseCreateIndex starts after INDEX in CREATE INDEX, but
// after UNIQUE or NOCASE in the other two forms, with INDEX still to be read.
void TDataQuery::ParseStatement(TDataQuery* parent) {
  if (Executed) return;
  Parent = parent;
  TExpressionParser& p = Parser();
  if (NestingLevel() > kMaxQueryNesting) p.RaiseInvalidExpression(false);
  // Parentheses may enclose a SELECT and no other kind, and one level is opened here: "((SELECT"
  // is refused. The start is recorded after the "(", so the statement's text and the password
  // offset measured from it both begin at SELECT.
  if (p.IsTokenType('(')) {
    p.NextToken();
    Parenthesized = true;
    statement_start_ = p.GetTokenStart();
    p.MarkStatementStart();
    p.MarkClauseStart();
    if (!p.IsKeyword("SELECT")) p.RaiseExpected("SELECT");
    Kind = skSelect;
  } else {
    statement_start_ = p.GetTokenStart();
    p.MarkStatementStart();
    p.MarkClauseStart();
    // For the kinds whose second word must be TABLE. It leaves TABLE current, as the shared
    // NextToken below expects.
    auto followed_by_table = [&](uint8_t kind) {
      p.NextToken();
      if (!p.IsKeyword("TABLE")) p.RaiseExpected("TABLE");
      Kind = kind;
    };
    if (p.IsKeyword("SELECT")) {
      Kind = skSelect;
    } else if (p.IsKeyword("INSERT")) {
      Kind = skInsert;
    } else if (p.IsKeyword("UPDATE")) {
      Kind = skUpdate;
    } else if (p.IsKeyword("DELETE")) {
      Kind = skDelete;
    } else if (p.IsKeyword("CREATE")) {
      p.NextToken();
      if (p.IsKeyword("TABLE")) {
        Kind = skCreateTable;
      } else if (p.IsKeyword("INDEX")) {
        Kind = skCreateIndex;
      } else if (p.IsKeyword("UNIQUE")) {
        Kind = skCreateIndex;
        IndexUnique = true;
      } else if (p.IsKeyword("NOCASE")) {
        Kind = skCreateIndex;
        IndexNoCase = true;
      } else {
        p.RaiseExpected("TABLE, INDEX, UNIQUE, or NOCASE");
      }
    } else if (p.IsKeyword("ALTER")) {
      followed_by_table(skAlterTable);
    } else if (p.IsKeyword("EMPTY")) {
      followed_by_table(skEmptyTable);
    } else if (p.IsKeyword("OPTIMIZE")) {
      followed_by_table(skOptimizeTable);
    } else if (p.IsKeyword("EXPORT")) {
      followed_by_table(skExportTable);
    } else if (p.IsKeyword("IMPORT")) {
      followed_by_table(skImportTable);
    } else if (p.IsKeyword("VERIFY")) {
      followed_by_table(skVerifyTable);
    } else if (p.IsKeyword("REPAIR")) {
      followed_by_table(skRepairTable);
    } else if (p.IsKeyword("UPGRADE")) {
      followed_by_table(skUpgradeTable);
    } else if (p.IsKeyword("RENAME")) {
      followed_by_table(skRenameTable);
    } else if (p.IsKeyword("DROP")) {
      p.NextToken();
      if (p.IsKeyword("TABLE")) {
        Kind = skDropTable;
      } else if (p.IsKeyword("INDEX")) {
        Kind = skDropIndex;
      } else {
        p.RaiseExpected("TABLE or INDEX");
      }
    } else if (p.IsKeyword("START")) {
      p.NextToken();
      if (!p.IsKeyword("TRANSACTION")) p.RaiseExpected("TRANSACTION");
      Kind = skStartTransaction;
    } else if (p.IsKeyword("ROLLBACK")) {
      Kind = skRollback;
    } else if (p.IsKeyword("COMMIT")) {
      Kind = skCommit;
    } else {
      p.RaiseExpected(
          "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, "
          "VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT");
    }
  }
  p.NextToken();
  // The clause mark was set at the statement's first word, so the clause text holds the words that
  // gave the kind. Parser and verifier get the same context name.
  std::string context = UpperCaseText(0, p.GetClauseText()) + " SQL statement";
  p.ContextName = context;
  Verifier().ContextName = context;

  // EMPTY, OPTIMIZE, VERIFY, REPAIR, UPGRADE and RENAME TABLE and both DROP forms share
  // ParseTableStatement through the default. A new kind without a case of its own would land there
  // as well.
  switch (Kind) {
    case skSelect: ParseSelect(); break;
    case skInsert: ParseInsert(); break;
    case skUpdate: ParseUpdate(); break;
    case skDelete: ParseDelete(); break;
    case skCreateTable: ParseCreateTable(); break;
    case skAlterTable: ParseAlterTable(); break;
    case skCreateIndex: ParseCreateIndex(); break;
    case skExportTable:
    case skImportTable: ParseExportImport(); break;
    case skStartTransaction: ParseStartTransaction(); break;
    case skRollback:
    case skCommit: ParseRollbackCommit(); break;
    default: ParseTableStatement(); break;
  }
  // Reached after a complete parse; an error raised earlier leaves StatementText as it was. It
  // uses the same start as PasswordTextOffset, which therefore works as an offset into this text.
  StatementText = p.GetTextSince(statement_start_);
}

void TDataQuery::ParseEndOfStatement() {
  TExpressionParser& p = Parser();
  if (p.AcceptTokenType(';')) return;  // the text after ";" is not parsed
  if (!p.IsTokenType(ttEnd)) p.RaiseExpected("end of statement");
}

// The list owns the child. The returned pointer stays valid while the list grows, since growth
// moves the unique_ptrs and not the queries they hold.
TDataQuery* TDataQuery::NewChildQuery(std::vector<std::unique_ptr<TDataQuery>>& list) {
  auto child = std::make_unique<TDataQuery>(Statement);
  child->RequestLive = true;
  list.push_back(std::move(child));
  return list.back().get();
}

// ---- SELECT ----

void TDataQuery::ParseSelect() {
  // Reads the clauses in one fixed order; each clause parser returns at once when its keyword is
  // not current, so a clause out of order remains unread and is refused by whatever is expected
  // next. The select list is parsed before the source tables are known, so at this point column
  // names in it are just recorded, with their qualifiers.
  TExpressionParser& p = Parser();
  // SELECT @@IDENTITY has no select list and no FROM. It must be the whole statement: the end is
  // required here whatever the query's role, so a ")" after it is refused.
  if (p.IsTokenType('@')) {
    p.NextToken();
    p.ExpectTokenType('@');
    p.RequireKeyword("IDENTITY");
    p.NextToken();
    SelectIdentity = true;
    ParseEndOfStatement();
    return;
  }
  if (p.IsKeyword("ALL")) p.NextToken();
  if (p.IsKeyword("DISTINCT")) {
    Distinct = true;
    p.NextToken();
  }
  do {
    ParseSelectItem();
  } while (p.AcceptTokenType(','));
  // A bare "*" only: t.* names one table's columns.
  SelectAll = ResultFields.size() == 1 && ResultFields[0]->Name == "*" && ResultFields[0]->TableQualifier.empty();
  ParseInto();
  p.RequireKeyword("FROM");
  p.NextToken();
  // The role decides whether COMMIT after a table is a correlation name or belongs to the
  // enclosing INSERT.
  ParseSourceList(SubQueryRole == sqrInsertSelect ? kSourceInsertSelect : kSourceSelect);
  ParseWhere();
  ParseGroupBy();
  ParseHaving();
  // ParseSetOperations sets SetOperation on an operand before parsing it. An operand leaves ORDER
  // BY and further set operators to the first SELECT: in "A UNION B ORDER BY 1" the sort belongs
  // to A's query, which stands for the combined result. It still reads its own options, so in "A
  // UNION B TOP 5" the TOP goes to B.
  const bool operand = SetOperation != soNone;
  if (!operand) ParseOrderBy();
  ParseSelectOptions();
  // The ")" comes before any set operator, so a pair of parentheses encloses one SELECT and not a
  // whole UNION.
  if (Parenthesized) p.ExpectTokenType(')');
  if (!operand) {
    ParseSetOperations();  // refuses an operator after an explicit ORDER BY
    // A sub-query leaves the token after it to the code that asked for it; a full statement must
    // end here.
    if (SubQueryRole == sqrStatement) ParseEndOfStatement();
  }
}

void TDataQuery::ParseSelectItem() {
  TExpressionParser& p = Parser();
  ResultFields.push_back(std::make_unique<TResultField>(this));
  TResultField& f = *ResultFields.back();
  // Start and text are taken around the expression alone, so SourceText does not include the alias
  // that may follow.
  const size_t start = p.GetTokenStart();
  f.Expression = p.ParseExpression(pfAggregates | pfStar | pfExtended | pfQualifiedNames);
  const std::string text = p.GetTextSince(start);
  bool alias = false;
  if (p.IsKeyword("AS")) {
    p.NextToken();
    // After AS a name is mandatory, and INTO or FROM is not ruled out here. Without AS those two
    // must be excluded, or "SELECT a FROM t" would name the column FROM.
    alias = true;
  } else if (p.IsNameToken() && !p.IsKeyword("INTO") && !p.IsKeyword("FROM")) {
    alias = true;
  }
  if (alias) {
    f.Alias = p.ParsePrimary(pfQualifiedNames);
    Verifier().RequireColumnName(*f.Alias);
    f.ResultName = f.Alias->Name;
    f.AutoName = false;
  }
  // Sorts the item into one of four cases: a column; a single aggregate call such as SUM(x), where
  // the field itself becomes the aggregate; an expression around aggregates such as SUM(x) / 2,
  // whose calls move to hidden fields; or an expression without aggregates such as x + 1. The
  // alias has to be settled first, since ClassifyAggregate looks at AutoName.
  TExpToken& e = *f.Expression;
  if (e.Kind == ekColumn) {
    f.SourceText = text;
    f.TableQualifier = e.TableName;
    f.SetName(e.Name);
  } else if (ContainsAggregate(&e)) {
    if (e.Kind == ekFunction && IsAggregateOp(e.Op)) {
      f.SourceText = text;
      ClassifyAggregate(f, e);
    } else {
      CollectAggregates(e);
      f.IsExpression = true;
      f.HasAggregates = true;
      f.SourceText = text;
      HasExpressionItems = true;
      HasAggregateExpression = true;
    }
  } else {
    f.IsExpression = true;
    f.SourceText = text;
    HasExpressionItems = true;
  }
}

// Serves both a select item that is one aggregate call and the hidden fields made by
// CollectAggregates. An aggregate inside the argument, as in SUM(MAX(x)), is refused. Operators
// without a case become agCount, so a new aggregate needs its own case.
void TDataQuery::ClassifyAggregate(TResultField& f, TExpToken& call) {
  TExpToken* arg = call.GetArgument(0);
  if (arg && ContainsAggregate(arg)) Verifier().RaiseErrorAtNode(call, "Invalid nesting of aggregate functions");
  switch (call.Op) {
    case opSum: f.Aggregate = agSum; break;
    case opRunSum:
      f.Aggregate = agRunSum;
      HasRunSum = true;
      break;
    case opMin: f.Aggregate = agMin; break;
    case opMax: f.Aggregate = agMax; break;
    case opAvg:
      f.Aggregate = agAvg;
      HasAvg = true;
      break;
    case opStdDev:
      f.Aggregate = agStdDev;
      HasStdDev = true;
      break;
    default: f.Aggregate = agCount; break;
  }
  if (arg && arg->Kind == ekColumn) {
    f.TableQualifier = arg->TableName;
    f.SetName(arg->Name);
    // SetName has just been given the argument's column name. Without an alias the result name is
    // emptied, so that SUM(price) does not pass for the column price.
    if (f.AutoName) f.ResultName.clear();
  } else {
    f.IsExpression = true;
    HasExpressionItems = true;
  }
}

// Gives each aggregate call in the tree a hidden field of its own. SUM(a) / COUNT(b) yields two,
// COUNT(b) first, because the work list is taken from its end. The same call written twice gets
// two fields.
void TDataQuery::CollectAggregates(TExpToken& tree) {
  // Trees are bounded in depth, but walk them with a work list all the same.
  std::vector<TExpToken*> work{&tree};
  while (!work.empty()) {
    TExpToken* n = work.back();
    work.pop_back();
    if (n->Kind == ekFunction && IsAggregateOp(n->Op)) {
      AggregateFields.push_back(std::make_unique<TResultField>(this));
      TResultField& hidden = *AggregateFields.back();
      // The field classifies its own copy, while the original node stays in the item's tree and
      // just points to the field. That pointer holds as AggregateFields grows, because the fields
      // are allocated one by one.
      hidden.Expression = CopyExpression(n);
      hidden.HiddenAggregate = true;
      hidden.SourceText = ExpressionToText(n);
      ClassifyAggregate(hidden, *hidden.Expression);
      n->Source = &hidden;  // evaluation reads the group's value through it
      // The walk does not enter the call, so its argument's columns escape the test below: SUM(a)
      // + 1 passes.
      continue;
    }
    // A column outside the aggregate calls is refused even if it is grouped by: SUM(a) + b fails
    // here, before GROUP BY has been read.
    if (n->Kind == ekColumn) {
      Verifier().RaiseErrorAtNode(*n, "Invalid use of non-aggregated column in expression");
    }
    if (n->Left) work.push_back(n->Left);
    if (n->Right) work.push_back(n->Right);
    for (TExpToken* a : n->Arguments) {
      if (a) work.push_back(a);
    }
  }
}

void TDataQuery::ParseInto() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("INTO")) return;
  // INTO belongs to the outermost statement. Sub-queries and set operands are refused, while the
  // first SELECT of a UNION may carry it.
  if (Parent || SubQueryRole != sqrStatement || SetOperation != soNone) p.RaiseInvalidExpression(false);
  p.NextToken();
  RequestLive = false;
  TargetTable = ParseTableName();
}

std::string TDataQuery::ParseTableName() {
  TExpressionParser& p = Parser();
  // Reads a table name or two parts joined by one backslash. Each check runs before NextToken, so
  // an error is reported at the name concerned. The first part has to pass the table name limit
  // even when it turns out to be a folder.
  if (!p.IsNameToken()) p.RaiseExpected("table name");
  std::string name = p.GetTokenText();
  CheckTableName(name, true);
  p.NextToken();
  if (p.IsTokenType('\\')) {
    p.NextToken();
    if (!p.IsNameToken()) p.RaiseExpected("table name");
    std::string second = p.GetTokenText();
    CheckTableName(name + "\\" + second, true);
    name += "\\" + second;
    p.NextToken();
  }
  return name;
}

void TDataQuery::CheckTableName(std::string_view name, bool path_allowed) {
  // A name that was cut could name another table (or file) than the one
  // written: refuse it while its token is current.
  TExpressionParser& p = Parser();
  // The shorter limit applies to the part after the last delimiter and the longer one to the whole
  // name. In db\orders the delimiter is at index 2, so 6 characters count as the table and 9 as
  // the path.
  size_t delim = name.find_last_of("/\\:");
  if (!path_allowed && delim != std::string_view::npos) p.RaiseExpected("table name without a folder");
  std::string_view table = delim == std::string_view::npos ? name : name.substr(delim + 1);
  if (table.size() > kMaxSqlTableNameLength) p.RaiseExpected("table name of at most 60 characters");
  if (name.size() > kMaxSqlPathLength) p.RaiseExpected("table path of at most 255 characters");
}

// ---- source lists and joins ----

int TDataQuery::CountOpenParens() {
  int n = 0;
  while (Parser().AcceptTokenType('(')) ++n;
  return n;
}

// The table is already in SourceTables when this runs, so it is told apart by its address. "FROM a
// x, b x" is refused, with the position of the earlier entry.
void TDataQuery::CheckCorrelationName(const TSourceTable& table) {
  for (const auto& other : SourceTables) {
    if (other.get() != &table && SameNameText(other->CorrelationName, table.CorrelationName)) {
      Verifier().RaiseErrorAt(other->Line, other->Column,
                              "Duplicate table or table correlation name " + table.CorrelationName);
    }
  }
}

TSourceTable* TDataQuery::ParseSourceTable(uint8_t context, bool first_entry) {
  TExpressionParser& p = Parser();
  SourceTables.push_back(std::make_unique<TSourceTable>(this));
  TSourceTable& t = *SourceTables.back();
  // Taken after the push, so positions count from 1. Line and column are read before
  // ParseTableName moves past the name.
  t.Position = int16_t(SourceTables.size());
  t.Line = p.GetLine();
  t.Column = p.GetTokenColumn();
  t.SetTableName(ParseTableName());
  bool with_as = false;
  if (p.IsKeyword("AS")) {
    p.NextToken();
    if (!p.IsNameToken()) p.RaiseExpected("table correlation name");
    t.SetCorrelationName(p.GetTokenText());
    p.NextToken();
    with_as = true;
  } else if (IsBareAlias(p, context)) {
    t.SetCorrelationName(p.GetTokenText());
    p.NextToken();
  }
  // After "AS name", EXCLUSIVE is read here just for a joined table; in the other contexts the
  // word is left for the caller.
  if ((!with_as || context == kSourceJoin) && p.IsKeyword("EXCLUSIVE")) {
    t.Exclusive = true;
    p.NextToken();
  }
  CheckCorrelationName(t);
  return &t;
}

void TDataQuery::ParseSourceList(uint8_t context) {
  TExpressionParser& p = Parser();
  // Each pass reads one comma-separated entry with the joins attached to it. Open parentheses are
  // counted in a member because ParseFromJoins closes them, possibly for a later entry: "FROM (a,
  // b)" opens one before a and closes it after b.
  for (;;) {
    open_parens_ += CountOpenParens();
    ParseSourceTable(context, SourceTables.empty());
    ParseFromJoins(context);
    if (!p.AcceptTokenType(',')) break;
    Joined = true;
  }
}

void TDataQuery::ParseFromJoins(uint8_t context) {
  TExpressionParser& p = Parser();
  // Joins are recorded flat, in written order; parentheses are matched but leave no grouping
  // behind. Every accepted form reaches the shared NextToken with JOIN current. CROSS and NATURAL
  // end the loop unread, and as they cannot be correlation names either, the statement stops
  // there.
  for (;;) {
    uint8_t type;
    if (p.IsKeyword("JOIN")) {
      type = jtInner;
    } else if (p.IsKeyword("INNER")) {
      p.NextToken();
      p.RequireKeyword("JOIN");
      type = jtInner;
    } else if (p.IsKeyword("LEFT") || p.IsKeyword("RIGHT")) {
      // The side must be read before NextToken, as IsKeyword looks at the current token.
      type = p.IsKeyword("LEFT") ? jtLeftOuter : jtRightOuter;
      p.NextToken();
      if (p.IsKeyword("OUTER")) p.NextToken();
      p.RequireKeyword("JOIN");
    } else {
      break;
    }
    p.NextToken();
    Joined = true;
    TSourceTable* table = ParseSourceTable(kSourceJoin, false);
    p.RequireKeyword("ON");
    p.NextToken();
    TExpToken* condition = ParseJoinCondition();
    JoinExpressions.push_back(std::make_unique<TJoinExpression>(this, table, condition, type));
    while (open_parens_ > 0 && p.AcceptTokenType(')')) --open_parens_;
  }
  // FULL OUTER JOIN has no execution: refuse it rather than misread it.
  if (p.IsKeyword("FULL")) p.RaiseInvalidExpression(false);
  while (open_parens_ > 0 && p.AcceptTokenType(')')) --open_parens_;
  // A comma may follow with parentheses still open, since the next entry can close them. At the
  // end of the list they must all be matched.
  if (open_parens_ > 0 && !p.IsTokenType(',')) p.RaiseExpectedChar(')');
}

TExpToken* TDataQuery::ParseJoinCondition() {
  // Unlike a WHERE condition, ON does not allow sub-queries.
  return Parser().ParseExpression(pfExtended | pfParameters | pfQualifiedNames);
}

TExpToken* TDataQuery::ParseCondition() {
  return Parser().ParseExpression(pfExtended | pfParameters | pfSubQueries | pfQualifiedNames);
}

// HAVING allows aggregates, which WHERE does not, but neither parameters nor sub-queries.
TExpToken* TDataQuery::ParseHavingCondition() { return Parser().ParseExpression(pfAggregates | pfQualifiedNames); }

// ---- WHERE, GROUP BY, HAVING, ORDER BY ----

void TDataQuery::ParseWhere() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("WHERE")) return;
  p.NextToken();
  HasWhere = true;
  // A tree already held is released before the new one takes its place.
  FreeExpression(WhereCondition);
  WhereCondition = ParseCondition();
}

void TDataQuery::ParseGroupBy() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("GROUP")) return;
  p.NextToken();
  p.RequireKeyword("BY");
  p.NextToken();
  HasGroupBy = true;
  do {
    ParseGroupByItem();
  } while (p.AcceptTokenType(','));
}

namespace {

// A GROUP BY or ORDER BY item: a column, or the 1-based number of a select item.
template <typename Item>
void FillOrderItem(TExpressionParser& p, TExpressionVerifier& v, Item& item, size_t start) {
  // ParsePrimary reads one operand, so "ORDER BY a + 1" stops at the plus sign. For "ORDER BY 2"
  // the constant gives n = 2 and ResultFieldNumber 2; a column returns early and leaves that
  // number alone.
  item.Expression = p.ParsePrimary(pfQualifiedNames);
  item.SourceText = p.GetTextSince(start);
  v.RequireColumnOrConstant(*item.Expression);
  if (item.Expression->Kind == ekColumn) {
    item.TableQualifier = item.Expression->TableName;
    item.Name = item.Expression->Name;
    return;
  }
  v.RequireIntegerOperand(*item.Expression, false);
  // NULL becomes 0 and so fails the n < 1 test. A dtLargeInt constant is refused whatever its
  // value, and the upper limit is kMaxFieldCount, not the number of items selected.
  int64_t n = item.Expression->IsNull ? 0 : ValueAsInteger(item.Expression->DataType, item.Expression->Value());
  if (item.Expression->DataType == dtLargeInt || n < 1 || n > int64_t(kMaxFieldCount)) {
    v.RaiseExpected(*item.Expression, "column number");
  }
  item.ResultFieldNumber = uint16_t(n);
}

}  // namespace

void TDataQuery::ParseGroupByItem() {
  TExpressionParser& p = Parser();
  const size_t start = p.GetTokenStart();
  GroupByFields.push_back(std::make_unique<TGroupByField>(this));
  FillOrderItem(p, Verifier(), *GroupByFields.back(), start);
}

void TDataQuery::ParseHaving() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("HAVING")) return;
  p.NextToken();
  HasHaving = true;
  FreeExpression(HavingCondition);
  HavingCondition = ParseHavingCondition();
}

void TDataQuery::ParseOrderBy() {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("ORDER")) {
    p.NextToken();
    p.RequireKeyword("BY");
    p.NextToken();
    // This runs a second time after set operations. An implicit order added by the first call must
    // then give way to the written one, or the query would sort by both.
    if (ImplicitOrderBy) {
      OrderByFields.clear();
      ImplicitOrderBy = false;
    }
    HasOrderBy = true;
    do {
      ParseOrderByItem();
    } while (p.AcceptTokenType(','));
    // NOCASE is read once after the last item and covers the whole list; "ORDER BY a NOCASE, b"
    // ends the list at NOCASE.
    if (p.IsKeyword("NOCASE")) {
      OrderByNoCase = true;
      p.NextToken();
    }
    return;
  }
  // An IN sub-query without ORDER BY is ordered by its first column, as if ORDER BY 1 had been
  // written. The two flag tests keep a second call from adding the item again, and ImplicitOrderBy
  // lets ParseSetOperations tell it from a written order.
  if (SubQueryRole == sqrInSubQuery && !ImplicitOrderBy && !HasOrderBy) {
    HasOrderBy = true;
    ImplicitOrderBy = true;
    OrderByNoCase = false;
    OrderByFields.push_back(std::make_unique<TOrderByField>(this));
    TOrderByField& item = *OrderByFields.back();
    item.SourceText = "1";
    item.ResultFieldNumber = 1;
    item.Expression = new TExpToken();
    item.Expression->Kind = ekConstant;
    item.Expression->DataType = dtInteger;
    item.Expression->SetValueSize(4);
    item.Expression->Value()[0] = 1;
    item.Expression->Text = "1";
    item.Expression->SubQuery = this;
  }
}

void TDataQuery::ParseOrderByItem() {
  TExpressionParser& p = Parser();
  const size_t start = p.GetTokenStart();
  OrderByFields.push_back(std::make_unique<TOrderByField>(this));
  TOrderByField& item = *OrderByFields.back();
  FillOrderItem(p, Verifier(), item, start);
  if (p.IsKeyword("ASC") || p.IsKeyword("ASCENDING")) {
    p.NextToken();
  } else if (p.IsKeyword("DESC") || p.IsKeyword("DESCENDING")) {
    item.Descending = true;
    p.NextToken();
  }
}

// ---- tail options ----

int64_t TDataQuery::ParseIntegerToken(int64_t low, int64_t high) {
  TExpressionParser& p = Parser();
  if (!p.IsTokenType(ttInteger)) p.RaiseExpected("Integer");
  std::string_view raw = p.GetRawTokenText();
  uint64_t v = 0;
  // The number must use up the whole token and fit in 64 bits. The comparison with INT64_MAX comes
  // before the casts, so they cannot turn a huge value negative. With TOP's limits, 2147483647
  // passes and 2147483648 is refused.
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // The value goes into a byte, a 16-bit or a 32-bit field: one out of its
  // range would arrive there wrapped.
  if (ec != std::errc() || end != raw.data() + raw.size() || v > uint64_t(INT64_MAX) || int64_t(v) < low ||
      int64_t(v) > high) {
    p.RaiseExpected("Integer from " + std::to_string(low) + " to " + std::to_string(high));
  }
  p.NextToken();
  return int64_t(v);
}

void TDataQuery::ParseSelectOptions() {
  // Each option may be absent, but the order is fixed: in "LOCALE ... TOP 5" the TOP is no longer
  // looked for and stays unread.
  ParseTop();
  ParseLocale();
  ParseEncryptedWith();
  ParseNoJoinOptimize();
  ParseJoinOptimizeCosts();
}

void TDataQuery::ParseTop() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("TOP")) return;
  p.NextToken();
  TopCount = int32_t(ParseIntegerToken(0, INT32_MAX));
}

void TDataQuery::ParseLocale() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("LOCALE")) return;
  p.NextToken();
  if (p.IsKeyword("CODE")) {
    p.NextToken();
    if (!p.IsTokenType(ttInteger)) p.RaiseExpected("locale code");
    std::string_view raw = p.GetRawTokenText();
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
    // The code must be a complete 32-bit number and a known locale. Both forms are checked while
    // their token is current and share the NextToken at the end.
    if (ec != std::errc() || end != raw.data() + raw.size() || !IsValidLocale(id)) p.RaiseExpected("locale code");
    TableLocale = int32_t(id);
  } else {
    if (!p.IsNameToken()) p.RaiseExpected("locale constant");
    std::string name = p.GetTokenText();
    if (!LocaleNameExists(name)) p.RaiseExpected("locale constant");
    TableLocale = int32_t(FindLocaleId(name));
  }
  LocaleId = *TableLocale;
  p.NextToken();
}

void TDataQuery::ParseEncryptedWith() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("ENCRYPTED")) return;
  p.NextToken();
  p.RequireKeyword("WITH");
  p.NextToken();
  if (!p.IsStringToken()) p.RaiseExpected("String");
  Password = p.GetTokenText();
  // Remembered so that the plan shows the statement without the password.
  PasswordTextOffset = p.GetTokenStart() - statement_start_;
  // The length is that of the token as written, which can differ from the length of Password.
  // Offset and length describe the current token, so both must be read before NextToken.
  PasswordTextLength = p.GetRawTokenText().size();
  p.NextToken();
}

void TDataQuery::ParseNoJoinOptimize() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("NOJOINOPTIMIZE")) return;
  NoJoinOptimize = true;
  p.NextToken();
}

void TDataQuery::ParseJoinOptimizeCosts() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("JOINOPTIMIZECOSTS")) return;
  JoinOptimizeCosts = true;
  p.NextToken();
}

// ---- set operations ----

void TDataQuery::ParseSetOperations() {
  TExpressionParser& p = Parser();
  bool any = false;
  // Operands are collected in one flat list on the first SELECT: "A UNION B EXCEPT C" gives it the
  // operands B and C, in that order, and INTERSECT gets no precedence here.
  while (p.IsKeyword("UNION") || p.IsKeyword("INTERSECT") || p.IsKeyword("EXCEPT")) {
    // An order written before the operator would apply to the first SELECT alone, so it is
    // refused; the implicit one of an IN sub-query is let through.
    if (HasOrderBy && !ImplicitOrderBy) p.RaiseInvalidExpression(false);
    uint8_t op = p.IsKeyword("UNION") ? soUnion : p.IsKeyword("INTERSECT") ? soIntersect : soExcept;
    p.NextToken();
    if (p.IsKeyword("ALL")) {
      // Relies on the numbering of the operators: each ALL form must directly follow its plain
      // form.
      ++op;
      p.NextToken();
    } else if (p.IsKeyword("DISTINCT")) {
      p.NextToken();
    }
    TDataQuery* child = NewChildQuery(SetOperands);
    // Must be set before ParseStatement, since ParseSelect uses it to recognise an operand.
    child->SetOperation = op;
    // ParseStatement accepts every statement kind, so anything but a SELECT or "(" is stopped
    // before it.
    if (!p.IsKeyword("SELECT") && !p.IsTokenType('(')) p.RaiseExpected("SELECT");
    // The parser works for the child while the operand is read. The former statement is put back
    // on success and on an exception alike, or the parser would go on pointing at the operand.
    ExpressionStatement* saved = p.Statement;
    p.Statement = child;
    try {
      child->ParseStatement(this);
    } catch (...) {
      p.Statement = saved;
      throw;
    }
    p.Statement = saved;
    if (child->Kind != skSelect) p.RaiseExpected("SELECT");
    any = true;
  }
  if (any) {
    // What follows the last operand applies to the combined result. "A UNION B ORDER BY 1 TOP 5"
    // sets TOP on the first query, because B stopped at ORDER without having seen it.
    ParseOrderBy();
    ParseSelectOptions();
  }
}

}  // namespace kvdb

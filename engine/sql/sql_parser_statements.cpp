// The SQL parser, part two: INSERT, UPDATE and DELETE, the table definition
// and maintenance statements and the transaction statements. Values that go
// into bytes, 16-bit fields, fixed arrays or a divisor are refused here when
// they are out of range, so no later layer sees a wrapped or empty value.
#include <algorithm>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/text_routines.h"
#include "engine/expr/parser.h"
#include "engine/expr/verifier.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_parser_internal.h"

namespace kvdb {

using namespace sql_parser;

namespace {

// Runs a child query's parse with the tokens it creates belonging to it.
void ParseChild(TExpressionParser& p, TDataQuery* child, TDataQuery* parent) {
  // The parser holds a single Statement pointer, so the swap has to be undone on both ways out. If
  // a throw from ParseStatement left it set, the parser would go on pointing at the child query
  // after the parse of the parent had failed.
  ExpressionStatement* saved = p.Statement;
  p.Statement = child;
  try {
    child->ParseStatement(parent);
  } catch (...) {
    p.Statement = saved;
    throw;
  }
  p.Statement = saved;
}

}  // namespace

// ---- INSERT, UPDATE, DELETE ----

// The table an INSERT or UPDATE changes: the first source, with its optional
// correlation name (never one of `not_aliases`) and EXCLUSIVE.
TSourceTable& TDataQuery::ParseChangedTable(std::initializer_list<std::string_view> not_aliases) {
  // Line and column are read before ParseTableName, because that call moves the parser past the
  // name and the position would then be that of the following token.
  TExpressionParser& p = Parser();
  SourceTables.push_back(std::make_unique<TSourceTable>(this));
  TSourceTable& target = *SourceTables.back();
  target.Position = 1;
  target.Line = p.GetLine();
  target.Column = p.GetTokenColumn();
  target.SetTableName(ParseTableName());
  // After AS the next name token is taken as it stands, even when it is one of not_aliases.
  // Without AS those words are left for the caller: in UPDATE t SET the word SET does not become a
  // correlation name, so ParseUpdate can still require it.
  if (p.IsKeyword("AS")) {
    p.NextToken();
    if (!p.IsNameToken()) p.RaiseExpected("table correlation name");
    target.SetCorrelationName(p.GetTokenText());
    p.NextToken();
  } else if (p.IsNameToken() && !IsAnyKeyword(p, not_aliases)) {
    target.SetCorrelationName(p.GetTokenText());
    p.NextToken();
  }
  if (p.IsKeyword("EXCLUSIVE")) {
    target.Exclusive = true;
    p.NextToken();
  }
  return target;
}

// Reads the target table, an optional column list and then either a VALUES list or a SELECT. A '('
// followed directly by SELECT opens the child query and not a column list, so all_columns stays
// true in that case. The three words handed to ParseChangedTable are the ones that may follow the
// table name without being its correlation name.
void TDataQuery::ParseInsert() {
  TExpressionParser& p = Parser();
  RequestLive = true;
  p.RequireKeyword("INTO");
  p.NextToken();
  TSourceTable& target = ParseChangedTable({"EXCLUSIVE", "VALUES", "SELECT"});
  bool all_columns = true;
  if (p.AcceptTokenType('(')) {
    if (!p.IsKeyword("SELECT")) {
      all_columns = false;
      do {
        ParseUpdateTarget();
      } while (p.AcceptTokenType(','));
      p.ExpectTokenType(')');
    }
  }
  if (all_columns) {
    // A single entry named "*" stands for the whole column list when none was written, so
    // UpdateFields is not empty after this point.
    UpdateFields.push_back(std::make_unique<TUpdateField>(this));
    UpdateFields.back()->Name = "*";
  }
  if (p.IsKeyword("VALUES")) {
    p.NextToken();
    p.ExpectTokenType('(');
    // These flags leave out pfQualifiedNames, which the assignments of an UPDATE do pass. Values
    // are appended in written order, the same way the column list fills UpdateFields, so position
    // is what ties a value to its column.
    do {
      ParseUpdateValue(pfExtended | pfParameters);
    } while (p.AcceptTokenType(','));
    p.ExpectTokenType(')');
  } else {
    if (!p.IsKeyword("SELECT")) p.RaiseExpected("VALUES or SELECT");
    TDataQuery* child = NewChildQuery(SubQueries);
    // The role is set before the child parses, so it is already in place while the child reads its
    // own clauses.
    child->SubQueryRole = sqrInsertSelect;
    ParseChild(p, child, this);
  }
  ParseCommitClause();
  ParseEndOfStatement();
}

// Appends one target column to UpdateFields. The start offset is taken first so that SourceText
// covers the name as written, qualifier included. RequireColumnName runs before the table and
// column names are copied, because ParsePrimary can return expressions other than a plain column.
void TDataQuery::ParseUpdateTarget() {
  TExpressionParser& p = Parser();
  const size_t start = p.GetTokenStart();
  UpdateFields.push_back(std::make_unique<TUpdateField>(this));
  TUpdateField& f = *UpdateFields.back();
  f.Column = p.ParsePrimary(pfQualifiedNames);
  f.SourceText = p.GetTextSince(start);
  Verifier().RequireColumnName(*f.Column);
  f.TableQualifier = f.Column->TableName;
  f.Name = f.Column->Name;
}

// Appends one value expression to UpdateValues. The caller chooses through the flags what the
// expression may contain, and must have moved past the '=' or '(' so that neither ends up in
// SourceText.
void TDataQuery::ParseUpdateValue(uint8_t flags) {
  TExpressionParser& p = Parser();
  const size_t start = p.GetTokenStart();
  UpdateValues.push_back(std::make_unique<TUpdateValue>(this));
  TUpdateValue& v = *UpdateValues.back();
  v.Expression = p.ParseExpression(flags);
  v.SourceText = p.GetTextSince(start);
}

void TDataQuery::ParseUpdate() {
  TExpressionParser& p = Parser();
  RequestLive = true;
  if (!p.IsNameToken()) p.RaiseExpected("table name");
  // The reference stays usable while later FROM entries are added: SourceTables holds pointers, so
  // growth of the vector moves the pointers and not the table object.
  TSourceTable& target = ParseChangedTable({"EXCLUSIVE", "SET"});
  p.RequireKeyword("SET");
  p.NextToken();
  // Target and value are appended in turn, so entry i of UpdateFields belongs to entry i of
  // UpdateValues. SET a = 1, b = a + 2 gives the fields a, b and the values 1, a + 2.
  do {
    ParseUpdateTarget();
    p.ExpectTokenType('=');
    ParseUpdateValue(pfExtended | pfParameters | pfQualifiedNames);
  } while (p.AcceptTokenType(','));

  if (p.IsKeyword("FROM")) {
    p.NextToken();
    open_parens_ += CountOpenParens();
    // The first entry names the UPDATE's own table again; it adds no table.
    const int32_t line = p.GetLine(), column = p.GetTokenColumn();
    // The raw text and the position are saved before the name is consumed, so that the error
    // raised after the comparison can still point at the wrong name.
    const std::string found(p.GetRawTokenText());
    std::string name = ParseTableName();
    // Path delimiters are normalised and the name is reduced to the bare table name before it is
    // compared with target.TableName. The spelling in FROM therefore need not match the one after
    // UPDATE letter for letter.
    std::string table = ExtractTableName(NormalizePathDelimiters(name), GetEngine()->Settings().TableDataExtension);
    if (!SameNameText(table, target.TableName)) p.RaiseExpectedAt("UPDATE table name", found, line, column);
    // The correlation name may be left out here even if the UPDATE gave one: UPDATE t a SET ...
    // FROM t skips the comparison. Once a name is written it has to match the first, since both
    // stand for the same source entry.
    bool named = false;
    if (p.IsKeyword("AS")) {
      p.NextToken();
      if (!p.IsNameToken()) p.RaiseExpected("table correlation name");
      named = true;
    } else if (IsBareAlias(p, kSourceChange)) {
      named = true;
    }
    if (named) {
      if (!SameNameText(p.GetTokenText(), target.CorrelationName)) p.RaiseExpected("UPDATE table correlation name");
      p.NextToken();
    }
    if (p.IsKeyword("EXCLUSIVE")) {
      target.Exclusive = true;
      p.NextToken();
    }
    // Joins written after the repeated table are read first, then each comma adds another source
    // with joins of its own. In FROM t JOIN u ON ..., v the table u is read here and v in the
    // loop.
    ParseFromJoins(kSourceChange);
    while (p.AcceptTokenType(',')) {
      Joined = true;
      open_parens_ += CountOpenParens();
      ParseSourceTable(kSourceChange, false);
      ParseFromJoins(kSourceChange);
    }
  }
  ParseWhere();
  ParseCommitClause();
  ParseNoJoinOptimize();
  ParseJoinOptimizeCosts();
  ParseEndOfStatement();
}

void TDataQuery::ParseDelete() {
  TExpressionParser& p = Parser();
  RequestLive = true;
  p.RequireKeyword("FROM");
  p.NextToken();
  ParseSourceList(kSourceChange);
  ParseWhere();
  ParseCommitClause();
  ParseNoJoinOptimize();
  ParseJoinOptimizeCosts();
  ParseEndOfStatement();
}

// Reads the optional clause in the forms COMMIT INTERVAL n, COMMIT INTERVAL n FLUSH and COMMIT
// FLUSH. A bare COMMIT is refused, and without the clause both settings keep the values they had.
void TDataQuery::ParseCommitClause() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("COMMIT")) return;
  p.NextToken();
  if (p.IsKeyword("INTERVAL")) {
    p.NextToken();
    // The interval divides the row count: 0 is no interval at all.
    CommitInterval = int32_t(ParseIntegerToken(1, INT32_MAX));
    if (p.IsKeyword("FLUSH")) {
      CommitFlush = true;
      p.NextToken();
    }
  } else if (p.IsKeyword("FLUSH")) {
    CommitFlush = true;
    p.NextToken();
  } else {
    p.RaiseExpected("INTERVAL and/or FLUSH");
  }
}

// ---- definitions: columns and keys ----

TCreateField* TDataQuery::AddCreateField() {
  // The columns become a fixed array of field descriptors.
  if (CreateFields.size() >= kMaxFieldCount) kvdb::RaiseError(KVDB_FLDLIMIT, {.table = TargetTable});
  // The list owns the entry and the caller gets a plain pointer to it. That pointer survives later
  // additions, because only the owning pointers move when the vector grows. Each ALTER TABLE
  // column action takes an entry too, so one that drops a column also counts towards the limit.
  CreateFields.push_back(std::make_unique<TCreateField>(this));
  return CreateFields.back().get();
}

// Adds an empty key entry stamped with the position of the current token. Callers therefore call
// it before moving past the first word of the key; afterwards the position would point into the
// middle of the definition.
TCreateIndex* TDataQuery::AddCreateIndex() {
  // Primary and secondary keys share one fixed array of index descriptors.
  if (CreateIndexes.size() >= kMaxSecondaryIndexes + 1) kvdb::RaiseError(KVDB_INDEXLIMIT, {.table = TargetTable});
  TExpressionParser& p = Parser();
  CreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
  TCreateIndex* index = CreateIndexes.back().get();
  index->Line = p.GetLine();
  index->Column = p.GetTokenColumn();
  return index;
}

// Reads a column name and the type that may follow it. The first call for a field fills Name; a
// second call, made when REDEFINE gives a new name, finds NameToken set and fills NewName.
// DefinitionText is replaced by the second call, and so are the type fields if that call finds a
// type. When no type follows and none is required, the type fields are left alone.
void TDataQuery::ParseColumnName(TCreateField& field, bool type_required) {
  TExpressionParser& p = Parser();
  const size_t start = p.GetTokenStart();
  TExpToken* name = p.ParsePrimary(0);
  const bool first = field.NameToken == nullptr;
  (first ? field.NameToken : field.NewNameToken) = name;
  field.DefinitionText = p.GetTextSince(start);
  Verifier().RequireColumnName(*name);
  if (first) {
    field.Name = name->Name;
  } else {
    field.NewName = name->Name;
  }
  // ParseDataType writes its result into an expression token, so a temporary cast token receives
  // the type. Only the values copied below outlive this method.
  ExpressionPtr type(new TExpToken());
  type->Kind = ekFunction;
  type->Op = opCast;
  if (!p.ParseDataType(type.get(), 0, !type_required)) return;
  // The size check has to come before the casts below, which narrow the size to 16 bits and would
  // wrap a larger number silently.
  Verifier().CheckTypeSize(*type);
  field.DataType = type->DataType;
  field.SubType = type->SubType;
  // A string type's size includes one unit that the field size leaves out. A size of 21 gives a
  // field size of 20 for a narrow type; for a wide type 41 gives (41 - 1) / 2, also 20.
  if (type->DataType == dtString) {
    // A wide type's value size counts two bytes a character.
    field.Size = uint16_t(type->SubType == dstWideChar ? (type->Size - 1) / 2 : type->Size - 1);
  } else if (type->DataType == dtBytes || type->DataType == dtVarBytes) {
    field.Size = uint16_t(type->Size);
  } else {
    field.Size = 0;
  }
  field.Scale = type->DataType == dtBcd ? type->Scale : 0;
}

// Reads one literal and returns its text, not its value, so DEFAULT, MIN and MAX keep what was
// written. A sign is a token of its own whose type is the character itself; it is put in front of
// the next token, so '-' and 5 become "-5".
std::string TDataQuery::ParseLiteral(std::string_view what) {
  TExpressionParser& p = Parser();
  std::string text;
  if (IsAnyKeyword(p, {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_GUID", "TRUE", "FALSE"}) ||
      p.IsStringToken() || p.IsTokenType(ttInteger) || p.IsTokenType(ttReal)) {
    text = p.GetTokenText();
  } else if (p.IsTokenType('-') || p.IsTokenType('+')) {
    text = std::string(1, char(p.TokenType()));
    p.NextToken();
    if (p.IsTokenType(ttEnd)) p.RaiseExpected(what);
    text += p.GetTokenText();
  } else {
    p.RaiseExpected(what);
  }
  p.NextToken();
  return text;
}

// Each attribute is tried once, in this fixed order, and a word that does not fit is left for the
// caller. In CREATE TABLE, x INTEGER DEFAULT 1 NOT NULL stops at NOT, because the NOT NULL step is
// already past, and the statement then fails where the closing parenthesis is expected.
void TDataQuery::ParseColumnAttributes(TCreateField& field) {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("DESCRIPTION")) {
    p.NextToken();
    if (p.IsTokenType(ttEnd)) p.RaiseExpected("description");
    field.Description = p.GetTokenText();
    p.NextToken();
  }
  if (p.IsKeyword("NOT")) {
    p.NextToken();
    p.RequireKeyword("NULL");
    p.NextToken();
    field.Required = true;
  } else if (p.IsKeyword("NULLABLE")) {
    p.NextToken();
    field.Required = false;
  }
  if (p.IsKeyword("PRIMARY")) {
    // The key entry keeps an empty Name, which is how the count in the UNIQUE branch tells a
    // primary key from a secondary one.
    TCreateIndex* index = AddCreateIndex();
    p.NextToken();
    p.RequireKeyword("KEY");
    p.NextToken();
    index->Fields.push_back(std::make_unique<TCreateIndexField>(this));
    index->Fields.back()->Name = field.Name;
    index->Fields.back()->SourceText = field.Name;
  } else if (p.IsKeyword("UNIQUE")) {
    // AddCreateIndex allows kMaxSecondaryIndexes + 1 entries, the extra one being for the primary
    // key. Counting only named entries keeps a UNIQUE column from taking that place: with all
    // secondary places used and no primary key yet, AddCreateIndex alone would still accept one
    // more.
    size_t secondary = size_t(
        std::count_if(CreateIndexes.begin(), CreateIndexes.end(), [](const auto& i) { return !i->Name.empty(); }));
    if (secondary >= kMaxSecondaryIndexes) kvdb::RaiseError(KVDB_INDEXLIMIT, {.table = TargetTable});
    TCreateIndex* index = AddCreateIndex();
    index->Unique = true;
    index->Name = field.Name;
    index->Fields.push_back(std::make_unique<TCreateIndexField>(this));
    index->Fields.back()->Name = field.Name;
    index->Fields.back()->SourceText = field.Name;
    p.NextToken();
  }
  if (p.IsKeyword("DEFAULT")) {
    p.NextToken();
    field.DefaultValue = ParseLiteral("default expression");
  }
  if (p.IsKeyword("MIN") || p.IsKeyword("MINIMUM")) {
    p.NextToken();
    field.MinValue = ParseLiteral("minimum expression");
  }
  if (p.IsKeyword("MAX") || p.IsKeyword("MAXIMUM")) {
    p.NextToken();
    field.MaxValue = ParseLiteral("maximum expression");
  }
  if (p.IsKeyword("CHARCASE")) {
    p.NextToken();
    if (p.IsKeyword("UPPER")) {
      field.CharCase = 2;
    } else if (p.IsKeyword("LOWER")) {
      field.CharCase = 1;
    } else if (p.IsKeyword("NOCHANGE")) {
      field.CharCase = 0;
    } else {
      p.RaiseExpected("UPPER, LOWER, or NOCHANGE");
    }
    p.NextToken();
  }
  if (p.IsKeyword("COMPRESS")) {
    p.NextToken();
    field.Compression = uint8_t(ParseIntegerToken(0, 9));  // the compression levels
  }
}

// Reads one column of a key or of the text index, with an optional direction. ASC is accepted but
// changes nothing. SourceText is taken after the direction word, so it holds Total DESC and not
// just Total, while Name holds the column alone.
void TDataQuery::ParseIndexField(TCreateIndex& index) {
  TExpressionParser& p = Parser();
  // Key fields become a fixed array of the index descriptor.
  if (index.Fields.size() >= kMaxIndexFields) kvdb::RaiseError(KVDB_INDEXLIMIT, {.table = TargetTable});
  const size_t start = p.GetTokenStart();
  index.Fields.push_back(std::make_unique<TCreateIndexField>(this));
  TCreateIndexField& f = *index.Fields.back();
  f.Column = p.ParsePrimary(0);
  if (p.IsKeyword("ASC") || p.IsKeyword("ASCENDING")) {
    p.NextToken();
  } else if (p.IsKeyword("DESC") || p.IsKeyword("DESCENDING")) {
    f.Descending = true;
    p.NextToken();
  }
  f.SourceText = p.GetTextSince(start);
  Verifier().RequireColumnName(*f.Column);
  f.Name = f.Column->Name;
}

// Reads UNIQUE and NOCASE, in that order. It only turns flags on and never clears them, which lets
// ParseCreateIndex set them beforehand from its own fields.
void TDataQuery::ParseKeyFlags(TCreateIndex& index) {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("UNIQUE")) {
    index.Unique = true;
    p.NextToken();
  }
  if (p.IsKeyword("NOCASE")) {
    index.NoCase = true;
    p.NextToken();
  }
}

// Reads a field before looking for a comma, so a key needs at least one column. The text index has
// its own loop because it may have none.
void TDataQuery::ParseKeyFields(TCreateIndex& index) {
  TExpressionParser& p = Parser();
  p.ExpectTokenType('(');
  do {
    ParseIndexField(index);
  } while (p.AcceptTokenType(','));
  p.ExpectTokenType(')');
}

void TDataQuery::ParseKeyCompression(TCreateIndex& index) {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("COMPRESS")) return;
  p.NextToken();
  if (p.IsKeyword("FULL")) {
    index.Compression = kcFull;
  } else if (p.IsKeyword("DUPBYTE")) {
    index.Compression = kcDupByte;
  } else if (p.IsKeyword("TRAILBYTE")) {
    index.Compression = kcTrailByte;
  } else if (p.IsKeyword("NONE")) {
    index.Compression = kcNone;
  } else {
    p.RaiseExpected("FULL, DUPBYTE, TRAILBYTE, or NONE");
  }
  p.NextToken();
}

// Reads a key written apart from the columns, for example CONSTRAINT k UNIQUE NOCASE PRIMARY KEY
// (Id) COMPRESS FULL. The flags come before PRIMARY, and PRIMARY KEY is required even after
// UNIQUE, so the entry always describes the primary key and keeps an empty Name.
void TDataQuery::ParseTableKey(TCreateIndex& index) {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("CONSTRAINT")) {
    p.NextToken();
    if (p.IsTokenType(ttEnd)) p.RaiseExpected("constraint name");
    p.NextToken();  // the constraint's name is not kept
  }
  ParseKeyFlags(index);
  p.RequireKeyword("PRIMARY");
  p.NextToken();
  p.RequireKeyword("KEY");
  p.NextToken();
  ParseKeyFields(index);
  ParseKeyCompression(index);
}

// Returns whether the condition was written. IF commits the parser to it: any word but EXISTS
// after that is an error and not a reason to step back.
bool TDataQuery::ParseIfExists() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("IF")) return false;
  p.NextToken();
  p.RequireKeyword("EXISTS");
  p.NextToken();
  return true;
}

bool TDataQuery::ParseIfNotExists() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("IF")) return false;
  p.NextToken();
  p.RequireKeyword("NOT");
  p.NextToken();
  p.RequireKeyword("EXISTS");
  p.NextToken();
  return true;
}

// ---- CREATE TABLE, ALTER TABLE, CREATE INDEX ----

void TDataQuery::ParseCreateTable() {
  TExpressionParser& p = Parser();
  IfNotExists = ParseIfNotExists();
  TargetTable = ParseTableName();
  p.ExpectTokenType('(');
  // The column list ends at the words that start a key or a table option
  // (LAST included); INDEX is a column name here, as documented.
  while (!p.IsTokenType(')') && !IsAnyKeyword(p, {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE", "TEXT", "DESCRIPTION",
                                                  "BLOB", "LOCALE", "ENCRYPTED", "USER", "LAST"})) {
    TCreateField* field = AddCreateField();
    field->AddColumn = false;
    ParseColumnName(*field, true);
    // A key or option after the last column is reached in one of two ways. In (Id INTEGER PRIMARY
    // KEY) the attributes take the key; in (Id INTEGER, PRIMARY KEY (Id)) the comma is consumed,
    // the loop condition sees PRIMARY and ParseTableKey reads it.
    if (!p.IsTokenType(',')) ParseColumnAttributes(*field);
    if (!p.AcceptTokenType(',')) break;
  }
  if (IsAnyKeyword(p, {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) ParseTableKey(*AddCreateIndex());
  // The table options stand inside the parentheses, after the columns and the key.
  ParseTableOptions();
  p.ExpectTokenType(')');
  ParseEndOfStatement();
}

// Reads a list of ADD, REDEFINE and DROP actions separated by commas, then the table options. Each
// action becomes an entry in CreateFields or CreateIndexes with a flag that says what to do, so
// one statement can mix column and key changes.
void TDataQuery::ParseAlterTable() {
  TExpressionParser& p = Parser();
  IfExists = ParseIfExists();
  TargetTable = ParseTableName();
  for (;;) {
    if (p.IsKeyword("ADD") || p.IsKeyword("REDEFINE")) {
      // The word is remembered before it is consumed, since both actions share the code that
      // follows.
      const bool add = p.IsKeyword("ADD");
      p.NextToken();
      if (IsAnyKeyword(p, {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) {
        TCreateIndex* index = AddCreateIndex();
        (add ? index->AddKey : index->RedefineKey) = true;
        ParseTableKey(*index);
      } else {
        if (p.IsKeyword("COLUMN")) p.NextToken();
        TCreateField* field = AddCreateField();
        if (add) {
          field->AddColumn = true;
          field->IfNotExists = ParseIfNotExists();
          ParseColumnName(*field, true);
        } else {
          field->RedefineColumn = true;
          field->IfExists = ParseIfExists();
          ParseColumnName(*field, false);
          // A new name follows unless the next word starts a position, an
          // attribute or a table option (PRIMARY and UNIQUE included).
          if (!p.IsTokenType(';') && !p.IsTokenType(',') && !p.IsTokenType(ttEnd) &&
              !IsAnyKeyword(
                  p, {"AT",      "DESCRIPTION", "NOT",     "NULLABLE", "PRIMARY",   "UNIQUE", "DEFAULT", "MIN",
                      "MINIMUM", "MAX",         "MAXIMUM", "CHARCASE", "COMPRESS",  "TEXT",   "STOP",    "SPACE",
                      "INCLUDE", "INDEX",       "BLOB",    "LOCALE",   "ENCRYPTED", "USER",   "LAST",    "NOBACKUP"})) {
            ParseColumnName(*field, false);
          }
        }
        if (!p.IsTokenType(',')) {
          if (p.IsKeyword("AT")) {
            p.NextToken();
            // The position counts from 1 and is bounded by the field limit, so the cast to 16 bits
            // works on a checked number. AT has to come before the attributes, which do not know
            // the word.
            field->Position = uint16_t(ParseIntegerToken(1, kMaxFieldCount));
          }
          ParseColumnAttributes(*field);
        }
      }
    } else if (p.IsKeyword("DROP")) {
      p.NextToken();
      if (p.IsKeyword("CONSTRAINT") || p.IsKeyword("PRIMARY")) {
        TCreateIndex* index = AddCreateIndex();
        // A dropped key is recorded as an entry with DropKey set and no fields. The name after
        // CONSTRAINT is skipped, and PRIMARY KEY must still follow it.
        index->DropKey = true;
        if (p.IsKeyword("CONSTRAINT")) {
          p.NextToken();
          if (p.IsTokenType(ttEnd)) p.RaiseExpected("constraint name");
          p.NextToken();
        }
        p.RequireKeyword("PRIMARY");
        p.NextToken();
        p.RequireKeyword("KEY");
        p.NextToken();
      } else {
        if (p.IsKeyword("COLUMN")) p.NextToken();
        TCreateField* field = AddCreateField();
        field->DropColumn = true;
        field->IfExists = ParseIfExists();
        ParseColumnName(*field, false);
      }
    } else {
      break;  // a token that starts no action: the options follow
    }
    // The comma may also lead to an option. In ADD x INTEGER DESCRIPTION 'a' the text describes
    // the column; in ADD x INTEGER, DESCRIPTION 'a' the next round finds no action, leaves the
    // loop and the text describes the table.
    if (!p.AcceptTokenType(',')) break;
  }
  ParseAlterOptions();
  ParseEndOfStatement();
}

// The flags may already be set in IndexUnique and IndexNoCase or still be ahead in the text, so
// both sources are merged. INDEX is only required here when a flag is set; with none, the parser
// must already stand behind that word.
void TDataQuery::ParseCreateIndex() {
  TExpressionParser& p = Parser();
  TCreateIndex* index = AddCreateIndex();
  index->Unique = IndexUnique;
  index->NoCase = IndexNoCase;
  ParseKeyFlags(*index);
  if (index->Unique || index->NoCase) {
    p.RequireKeyword("INDEX");
    p.NextToken();
  }
  IfNotExists = ParseIfNotExists();
  if (!p.IsNameToken()) p.RaiseExpected("index name");
  index->Name = p.GetTokenText();
  // Replaces the position stored by AddCreateIndex with that of the index name, and so has to run
  // before the name is consumed.
  index->Line = p.GetLine();
  index->Column = p.GetTokenColumn();
  p.NextToken();
  p.RequireKeyword("ON");
  p.NextToken();
  TargetTable = ParseTableName();
  ParseKeyFields(*index);
  ParseKeyCompression(*index);
  ParseEndOfStatement();
}

// ---- table options ----

std::string TDataQuery::ParseTextConstant() {
  TExpressionParser& p = Parser();
  ExpressionPtr tree(p.ParseAdditive(0));
  // String literals and #n joined with + or ||, read left to right.
  std::string text;
  // Walks the tree with an explicit stack, so a long chain of joined pieces does not deepen the
  // call stack. The right side is pushed first so that the left is popped first: 'a' + 'b' + 'c'
  // yields a, b, c. The lists only borrow nodes, which stay alive as long as tree does.
  std::vector<const TExpToken*> work{tree.get()};
  std::vector<const TExpToken*> order;
  while (!work.empty()) {
    const TExpToken* n = work.back();
    work.pop_back();
    if (n->Kind == ekBinary && n->Op == opAdd && n->Left && n->Right) {
      work.push_back(n->Right);
      work.push_back(n->Left);
      continue;
    }
    // A NULL is let through whatever its type and adds nothing to the text; other constants must
    // be strings.
    if (n->Kind != ekConstant || (n->DataType != dtString && !n->IsNull)) Verifier().RaiseExpected(*n, "String");
    order.push_back(n);
  }
  for (const TExpToken* n : order) {
    if (!n->IsNull) text += n->ValueText();
  }
  return text;
}

// Reads three optional parts in order: the indexed columns, the stop words and the character sets.
// Each result is created only when its clause is present, so an absent clause can be told from one
// that lists nothing. TEXT INDEX () gives an index entry without fields.
void TDataQuery::ParseTextIndex() {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("TEXT")) {
    p.NextToken();
    p.RequireKeyword("INDEX");
    p.NextToken();
    p.ExpectTokenType('(');
    TextIndex = std::make_unique<TCreateIndex>(this);
    if (!p.IsTokenType(')')) {
      do {
        ParseIndexField(*TextIndex);
      } while (p.AcceptTokenType(','));
    }
    p.ExpectTokenType(')');
  }
  if (p.IsKeyword("STOP")) {
    p.NextToken();
    p.RequireKeyword("WORDS");
    p.NextToken();
    std::string words = ParseTextConstant();
    StopWords.emplace();
    // Splits the text at every byte up to and including the space, so tabs and line breaks
    // separate words too. 'the  and' gives "the" and "and", with no empty word for the double
    // space. The comparison is unsigned, because otherwise bytes above 127 could count as
    // separators where char is signed.
    size_t i = 0;
    while (i < words.size()) {
      while (i < words.size() && uint8_t(words[i]) <= ' ') ++i;
      size_t j = i;
      while (j < words.size() && uint8_t(words[j]) > ' ') ++j;
      if (j > i) StopWords->push_back(words.substr(i, j - i));
      i = j;
    }
  }
  for (const char* option : {"SPACE", "INCLUDE"}) {
    if (!p.IsKeyword(option)) continue;
    const bool space = option[0] == 'S';
    p.NextToken();
    p.RequireKeyword("CHARS");
    p.NextToken();
    std::optional<SqlCharSet>& chars = space ? SpaceChars : IncludeChars;
    if (!chars) chars.emplace();
    // Each byte is set by itself and ranges are not expanded: 'a-z' sets three characters. The
    // unsigned cast keeps bytes above 127 from becoming a negative index.
    for (char c : ParseTextConstant()) chars->set(uint8_t(c));
  }
}

// Reads the options shared by CREATE TABLE and ALTER TABLE. Each is tried once at its place, so
// the order is fixed and a word that comes too late is left for the caller to refuse.
void TDataQuery::ParseTableOptions() {
  TExpressionParser& p = Parser();
  ParseTextIndex();
  if (p.IsKeyword("DESCRIPTION")) {
    p.NextToken();
    if (p.IsTokenType(ttEnd)) p.RaiseExpected("description");
    Description = p.GetTokenText();
    p.NextToken();
  }
  if (p.IsKeyword("INDEX")) {
    p.NextToken();
    p.RequireKeyword("PAGE");
    p.NextToken();
    p.RequireKeyword("SIZE");
    p.NextToken();
    IndexPageSize = int32_t(ParseIntegerToken(0, INT32_MAX));
  }
  if (p.IsKeyword("BLOB")) {
    p.NextToken();
    p.RequireKeyword("BLOCK");
    p.NextToken();
    p.RequireKeyword("SIZE");
    p.NextToken();
    BlobBlockSize = int32_t(ParseIntegerToken(0, INT32_MAX));
  }
  ParseLocale();
  ParseEncryptedWith();
  // Two rounds let MAJOR and MINOR come in either order, or only one of them. Naming the same one
  // twice keeps the second number.
  for (int i = 0; i < 2 && p.IsKeyword("USER"); ++i) {
    p.NextToken();
    bool major;
    if (p.IsKeyword("MAJOR")) {
      major = true;
    } else if (p.IsKeyword("MINOR")) {
      major = false;
    } else {
      p.RaiseExpected("MAJOR or MINOR");
    }
    p.NextToken();
    p.RequireKeyword("VERSION");
    p.NextToken();
    uint16_t version = uint16_t(ParseIntegerToken(0, 65535));  // a 16-bit field
    if (major) {
      UserMajorVersion = version;
    } else {
      UserMinorVersion = version;
    }
  }
  if (p.IsKeyword("LAST")) {
    p.NextToken();
    p.RequireKeyword("AUTOINC");
    p.NextToken();
    LastAutoInc = int32_t(ParseIntegerToken(0, INT32_MAX));
  }
}

void TDataQuery::ParseAlterOptions() {
  TExpressionParser& p = Parser();
  ParseTableOptions();
  if (p.IsKeyword("NOBACKUP")) {
    NoBackup = true;
    p.NextToken();
  }
}

// ---- the other table statements ----

std::string TDataQuery::ParseFileName() {
  TExpressionParser& p = Parser();
  if (!p.IsNameToken()) p.RaiseExpected("file name");
  std::string name = p.GetTokenText();
  // A cut path would name another file.
  if (name.empty()) p.RaiseExpected("file name");
  if (name.size() > kMaxSqlPathLength) p.RaiseExpected("file name of at most 255 characters");
  p.NextToken();
  return name;
}

// Reads a constant string and returns its first byte; further characters are ignored, so ';,'
// gives ';'. The constant and type checks come before the value is read, and the emptiness check
// before it is indexed.
char TDataQuery::ParseCharacterOption(std::string_view option) {
  TExpressionParser& p = Parser();
  ExpressionPtr value(p.ParsePrimary(0));
  Verifier().RequireConstantValue(*value);
  Verifier().CheckOperandType(*value, type_sets::kStr, false);
  // An empty text has no first character to take.
  if (value->IsNull || value->ValueText().empty()) Verifier().RaiseExpected(*value, "one character");
  return value->ValueText()[0];
}

// Reads the options common to EXPORT and IMPORT, in a fixed order. ExportColumns is created only
// when COLUMNS is written, so without that clause this method leaves the pointer as it was.
void TDataQuery::ParseFileOptions() {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("DELIMITER")) {
    p.NextToken();
    Delimiter = ParseCharacterOption("DELIMITER");
  }
  if (p.IsKeyword("WITH")) {
    p.NextToken();
    p.RequireKeyword("HEADERS");
    p.NextToken();
    WithHeaders = true;
  }
  if (p.IsKeyword("COLUMNS")) {
    p.NextToken();
    p.ExpectTokenType('(');
    if (!ExportColumns) ExportColumns = std::make_unique<std::vector<std::string>>();
    do {
      if (!p.IsNameToken()) p.RaiseExpected("column name");
      if (ExportColumns->size() >= kMaxFieldCount) kvdb::RaiseError(KVDB_FLDLIMIT, {.table = TargetTable});
      ExportColumns->push_back(p.GetTokenText());
      p.NextToken();
    } while (p.AcceptTokenType(','));
    p.ExpectTokenType(')');
  }
  if (p.IsKeyword("DATE")) {
    p.NextToken();
    if (!p.IsStringToken()) p.RaiseExpected("date format string");
    DateFormat = p.GetTokenText();
    p.NextToken();
  }
  if (p.IsKeyword("TIME")) {
    p.NextToken();
    if (!p.IsStringToken()) p.RaiseExpected("time format string");
    TimeFormat = p.GetTokenText();
    p.NextToken();
  }
  if (p.IsKeyword("DECIMAL")) {
    p.NextToken();
    DecimalSeparator = ParseCharacterOption("DECIMAL");
  }
}

void TDataQuery::ParseExportImport() {
  TExpressionParser& p = Parser();
  IfExists = ParseIfExists();
  TargetTable = ParseTableName();
  if (p.IsKeyword("EXCLUSIVE")) {
    OpenExclusive = true;
    p.NextToken();
  }
  // Kind has to be set before this method runs, as it is the only thing that tells the two
  // statements apart: an export needs TO before the file name, otherwise FROM is expected.
  p.RequireKeyword(Kind == skExportTable ? "TO" : "FROM");
  p.NextToken();
  FileName = ParseFileName();
  ParseFileOptions();
  ParseEndOfStatement();
}

// Reads the statements that share the form of an optional IF EXISTS and a table name; Kind then
// selects what may follow. Kinds without a case of their own must end right after the table name.
void TDataQuery::ParseTableStatement() {
  TExpressionParser& p = Parser();
  IfExists = ParseIfExists();
  TargetTable = ParseTableName();
  switch (Kind) {
    case skOptimizeTable:
      if (p.IsKeyword("ON")) {
        p.NextToken();
        if (!p.IsNameToken()) p.RaiseExpected("index name");
        IndexName = p.GetTokenText();
        p.NextToken();
      }
      if (p.IsKeyword("NOBACKUP")) {
        NoBackup = true;
        p.NextToken();
      }
      break;
    case skRepairTable:
      if (p.IsKeyword("FORCEINDEXREBUILD")) {
        ForceIndexRebuild = true;
        p.NextToken();
      }
      break;
    case skRenameTable:
      p.RequireKeyword("TO");
      p.NextToken();
      if (!p.IsNameToken()) p.RaiseExpected("table name");
      // The new name stays in the table's folder.
      CheckTableName(p.GetTokenText(), false);
      NewTableName = p.GetTokenText();
      p.NextToken();
      break;
    case skDropIndex:
      // The index is written behind its table, as in Orders.ByDate. Without the dot IndexName is
      // not set.
      if (p.AcceptTokenType('.')) {
        if (!p.IsNameToken()) p.RaiseExpected("index name");
        IndexName = p.GetTokenText();
        p.NextToken();
      }
      break;
    default: break;
  }
  ParseEndOfStatement();
}

// ---- transactions ----

void TDataQuery::ParseStartTransaction() {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("WITH")) {
    p.NextToken();
    // The list exists only when WITH was written, which keeps a transaction on named tables apart
    // from one without a table list. It is cleared before reading, so names from an earlier parse
    // do not remain.
    if (!TransactionTables) TransactionTables = std::make_unique<std::vector<std::string>>();
    TransactionTables->clear();
    do {
      TransactionTables->push_back(ParseTableName());
    } while (p.AcceptTokenType(','));
  }
  ParseEndOfStatement();
}

// WORK is optional and has no effect. FLUSH is read only for COMMIT and sets the same CommitFlush
// that the COMMIT clause of INSERT, UPDATE and DELETE uses; after ROLLBACK the word is left over
// and the end-of-statement check meets it.
void TDataQuery::ParseRollbackCommit() {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("WORK")) p.NextToken();
  if (Kind == skCommit && p.IsKeyword("FLUSH")) {
    CommitFlush = true;
    p.NextToken();
  }
  ParseEndOfStatement();
}

}  // namespace kvdb

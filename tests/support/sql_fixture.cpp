/*
 * Turns a parsed SQL statement into one line of text that a test can compare with an expected
 * string, and sets up the session the statement is parsed on. That session is local, or a client
 * of a server started in this same process, as SqlTestsRemote decides. Summary and Failure both
 * parse a new statement on folder_; the first gives the model or the error as text, the second the
 * error as a value. In a remote run the order of setup and teardown matters, as client, server and
 * engine mode depend on each other.
 */
#include "tests/support/sql_fixture.h"

#include <cstdlib>
#include <ostream>
#include <sstream>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/storage/remote_session.h"

namespace kvdb::test {

std::ostream& operator<<(std::ostream& out, const SqlFailure& f) {
  return out << f.code << ": " << f.message << " @" << f.line << ":" << f.column;
}

// The position counts as well, so the right error reported at the wrong line or column is a
// mismatch.
bool operator==(const SqlFailure& a, const SqlFailure& b) {
  return a.code == b.code && a.message == b.message && a.line == b.line && a.column == b.column;
}

namespace {

// Collects the parts of a summary, with "; " between them and none before the first.
class Line {
 public:
  void Add(const std::string& part) {
    if (!text_.empty()) text_ += "; ";
    text_ += part;
  }
  void Flag(bool on, const char* name) {
    if (on) Add(name);
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The separator is added only once the result holds text, so empty parts at the front leave no
// trace.
std::string Join(const std::vector<std::string>& parts, const char* sep = ", ") {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A missing expression shows as "-", so a clause that is flagged but has no tree still appears in
// the summary.
std::string Tree(const TExpToken* t) { return t ? ExpressionToText(t) : std::string("-"); }

// An index without a name is written as "key". A unique one named ByName on Name and descending Id
// gives "index ByName unique (Name, Id desc)".
std::string Index(const TCreateIndex& i) {
  std::string s = i.Name.empty() ? "key" : "index " + i.Name;
  if (i.Unique) s += " unique";
  if (i.NoCase) s += " nocase";
  if (i.AddKey) s += " add";
  if (i.RedefineKey) s += " redefine";
  if (i.DropKey) s += " drop";
  std::vector<std::string> f;
  for (const auto& x : i.Fields) f.push_back(x->Name + (x->Descending ? " desc" : ""));
  s += " (" + Join(f) + ")";
  if (i.Compression) s += " compress " + std::to_string(i.Compression);
  return s;
}

std::string Field(const TCreateField& f) {
  std::string s;
  if (f.AddColumn) s += "add ";
  if (f.RedefineColumn) s += "redefine ";
  if (f.DropColumn) s += "drop ";
  s += f.Name;
  if (!f.NewName.empty()) s += "->" + f.NewName;
  // Without a data type the subtype and size are left out too. Type 7 with size 10 and scale 2
  // gives " 7(10,2)"; a scale without a size is not shown.
  if (f.DataType) {
    s += " " + std::to_string(f.DataType);
    if (f.SubType) s += "/" + std::to_string(f.SubType);
    if (f.Size) s += "(" + std::to_string(f.Size) + (f.Scale ? "," + std::to_string(f.Scale) : "") + ")";
  }
  if (f.Position) s += " at " + std::to_string(f.Position);
  if (f.Description) s += " desc '" + *f.Description + "'";
  // Three states: unset prints nothing, while a value that was set prints " not null" or "
  // nullable". The optional values below likewise print whenever they are set, even to zero or an
  // empty text.
  if (f.Required) s += *f.Required ? " not null" : " nullable";
  if (f.DefaultValue) s += " default " + *f.DefaultValue;
  if (f.MinValue) s += " min " + *f.MinValue;
  if (f.MaxValue) s += " max " + *f.MaxValue;
  if (f.CharCase) s += " case " + std::to_string(*f.CharCase);
  if (f.Compression) s += " compress " + std::to_string(*f.Compression);
  if (f.IfExists) s += " if exists";
  if (f.IfNotExists) s += " if not exists";
  return s;
}

// Lists the set in byte order, whatever order the statement named the characters in.
std::string Chars(const SqlCharSet& set) {
  std::string s;
  for (int c = 0; c < 256; ++c) {
    if (set.test(size_t(c))) s.push_back(char(c));
  }
  return s;
}

}  // namespace

// The parts come in a fixed order and most only when set or different from a default. Expected
// strings depend on that order and wording, so moving or renaming a part changes them.
std::string SummarizeQuery(const TDataQuery& q) {
  Line l;
  l.Add(std::string(StatementKindWords(q.Kind)));
  if (q.SetOperation) l.Add("setop " + std::to_string(q.SetOperation));
  l.Flag(q.Parenthesized, "parenthesized");
  l.Flag(q.SelectIdentity, "@@identity");
  l.Flag(q.Distinct, "distinct");
  if (!q.ResultFields.empty()) {
    std::vector<std::string> items;
    for (const auto& f : q.ResultFields) {
      std::string s = f->SourceText;
      // The result name is shown only where it differs from the source text: Qty named Total gives
      // "Qty as Total", plain Qty stays "Qty".
      if (!f->ResultName.empty() && f->ResultName != f->SourceText) s += " as " + f->ResultName;
      if (f->Aggregate) s += " agg" + std::to_string(f->Aggregate);
      if (f->IsExpression) s += " expr";
      if (!f->TableQualifier.empty()) s += " of " + f->TableQualifier;
      items.push_back(s);
    }
    l.Add("items " + Join(items));
  }
  if (!q.AggregateFields.empty()) {
    std::vector<std::string> items;
    for (const auto& f : q.AggregateFields) items.push_back(f->SourceText + " agg" + std::to_string(f->Aggregate));
    l.Add("hidden " + Join(items));
  }
  l.Flag(q.SelectAll, "select all");
  if (!q.SourceTables.empty()) {
    std::vector<std::string> tables;
    for (const auto& t : q.SourceTables) {
      std::string s = t->TableName;
      if (t->CorrelationName != t->TableName) s += " " + t->CorrelationName;
      if (t->Exclusive) s += " exclusive";
      tables.push_back(s);
    }
    l.Add("tables " + Join(tables));
  }
  for (const auto& j : q.JoinExpressions) {
    // The join type is written as its number: type 1 on a table correlated as B starts with "join1
    // B on ".
    l.Add("join" + std::to_string(j->JoinType) + " " + j->Table->CorrelationName + " on " + Tree(j->Expression));
  }
  l.Flag(q.Joined, "joined");
  if (!q.UpdateFields.empty()) {
    std::vector<std::string> f;
    for (const auto& x : q.UpdateFields) f.push_back(x->Name);
    l.Add("columns " + Join(f));
  }
  if (!q.UpdateValues.empty()) {
    std::vector<std::string> v;
    for (const auto& x : q.UpdateValues) v.push_back(x->SourceText);
    l.Add("values " + Join(v));
  }
  // The flag decides, not the pointer, so a condition without a tree gives "where -".
  if (q.HasWhere) l.Add("where " + Tree(q.WhereCondition));
  if (q.HasGroupBy) {
    std::vector<std::string> g;
    for (const auto& x : q.GroupByFields) g.push_back(x->SourceText);
    l.Add("group " + Join(g));
  }
  if (q.HasHaving) l.Add("having " + Tree(q.HavingCondition));
  if (q.HasOrderBy) {
    std::vector<std::string> o;
    for (const auto& x : q.OrderByFields) o.push_back(x->SourceText + (x->Descending ? " desc" : ""));
    l.Add(std::string(q.ImplicitOrderBy ? "implicit " : "") + "order " + Join(o) + (q.OrderByNoCase ? " nocase" : ""));
  }
  // -1 stands for no limit, so a count of 0 is still printed.
  if (q.TopCount != -1) l.Add("top " + std::to_string(q.TopCount));
  if (q.TableLocale) l.Add("locale " + std::to_string(*q.TableLocale));
  // Unset prints nothing, an empty password prints "not encrypted ''", and another one is shown in
  // quotes after "encrypted".
  if (q.Password) l.Add(std::string(q.Password->empty() ? "not encrypted" : "encrypted") + " '" + *q.Password + "'");
  l.Flag(q.NoJoinOptimize, "nojoinoptimize");
  l.Flag(q.JoinOptimizeCosts, "joinoptimizecosts");
  if (q.CommitInterval) l.Add("commit interval " + std::to_string(*q.CommitInterval));
  l.Flag(q.CommitFlush, "flush");
  if (!q.TargetTable.empty()) l.Add("target " + q.TargetTable);
  l.Flag(!q.RequestLive && q.Kind == skSelect && !q.TargetTable.empty(), "canned");
  l.Flag(q.IfExists, "if exists");
  l.Flag(q.IfNotExists, "if not exists");
  for (const auto& f : q.CreateFields) l.Add("field " + Field(*f));
  for (const auto& i : q.CreateIndexes) l.Add(Index(*i));
  if (q.TextIndex) l.Add("text " + Index(*q.TextIndex));
  if (q.StopWords) l.Add("stop words " + Join(*q.StopWords, "|"));
  if (q.SpaceChars) l.Add("space chars '" + Chars(*q.SpaceChars) + "'");
  if (q.IncludeChars) l.Add("include chars '" + Chars(*q.IncludeChars) + "'");
  if (q.Description) l.Add("description '" + *q.Description + "'");
  if (q.IndexPageSize) l.Add("index page size " + std::to_string(*q.IndexPageSize));
  if (q.BlobBlockSize) l.Add("blob block size " + std::to_string(*q.BlobBlockSize));
  if (q.UserMajorVersion) l.Add("major " + std::to_string(*q.UserMajorVersion));
  if (q.UserMinorVersion) l.Add("minor " + std::to_string(*q.UserMinorVersion));
  if (q.LastAutoInc) l.Add("last autoinc " + std::to_string(*q.LastAutoInc));
  l.Flag(q.NoBackup, "nobackup");
  if (!q.NewTableName.empty()) l.Add("new name " + q.NewTableName);
  if (!q.IndexName.empty()) l.Add("index " + q.IndexName);
  if (!q.FileName.empty()) l.Add("file " + q.FileName);
  l.Flag(q.OpenExclusive, "exclusive");
  // Printed as a number so that a tab is readable as "#9"; the cast keeps bytes above 127 from
  // turning negative.
  if (q.Delimiter != ',') l.Add("delimiter #" + std::to_string(uint8_t(q.Delimiter)));
  l.Flag(q.WithHeaders, "headers");
  if (q.ExportColumns) l.Add("export columns " + Join(*q.ExportColumns));
  if (q.DateFormat != "yyyy-mm-dd") l.Add("date '" + q.DateFormat + "'");
  if (q.TimeFormat != "hh:mm:ss.zzz ampm") l.Add("time '" + q.TimeFormat + "'");
  if (q.DecimalSeparator != '.') l.Add("decimal '" + std::string(1, q.DecimalSeparator) + "'");
  l.Flag(q.ForceIndexRebuild, "forceindexrebuild");
  if (q.TransactionTables) l.Add("with " + Join(*q.TransactionTables));
  // Nested queries are summarized by recursion, and the brackets keep their "; " apart from those
  // of the outer statement.
  for (const auto& s : q.SubQueries) l.Add("sub[" + SummarizeQuery(*s) + "]");
  for (const auto& s : q.SetOperands) l.Add("operand[" + SummarizeQuery(*s) + "]");
  return l.Text();
}

// Only the exact value "1" selects the server; unset, empty or "true" runs locally.
bool SqlTestsRemote() {
  const char* v = std::getenv("KVDB_SQL_REMOTE");
  return v != nullptr && std::string(v) == "1";
}

// The server of a remote run: its configuration and scratch files in a
// folder of their own, one user with every right on the database "Test".
struct SqlTest::RemoteServer {
  // Declared before the server, so it is destroyed after it and the configuration file's folder
  // outlives the server that uses it.
  TempDir home;
  std::unique_ptr<TDataServer> server;
};

SqlTest::SqlTest() {
  if (!SqlTestsRemote()) {
    session_ = std::make_unique<TDataSession>(GetEngine());
    folder_ = session_->OpenDirectory("Test", dir_.path());
    return;
  }
  TDataEngine* engine = GetEngine();
  // The mode belongs to the engine that GetEngine returns, not to this fixture, so the destructor
  // has to switch it back.
  engine->SetServerMode(true);
  server_ = std::make_unique<RemoteServer>();
  ServerStartParams params;
  params.server_name = "SQL Test Server";
  // Port 0 lets the system pick a free one; the client learns the actual number from MainPort once
  // the server has started.
  params.main_port = 0;
  params.admin_port = 0;
  params.config_file_name = server_->home.File("server.scf");
  server_->server = std::make_unique<TDataServer>(*engine, params);
  server_->server->StartServer();
  TConfiguration& config = server_->server->Configuration();
  bool invalid = false;
  config.AddUser("sql", "sql-pw", 10, false, "runs the SQL tests");
  config.AddDatabase("Test", "the test's folder", dir_.path(), invalid);
  // Names both the database and the user, so it follows the calls that add them, and all three
  // come before the client logs in with that account.
  config.AddDatabaseUser("Test", "sql", TConfiguration::AllRights());

  session_ = std::make_unique<TDataSession>(engine);
  RemoteSettings settings;
  settings.port = server_->server->MainPort();
  settings.user = "sql";
  settings.password = "sql-pw";
  settings.timeout_seconds = 60;
  TRemoteSession::Attach(*session_, settings)->Open();
  // The path is empty because the server finds the folder through the "Test" entry added above.
  folder_ = session_->OpenDirectory("Test", "");
}

// Takes things down in reverse: the client logs out and its session goes while the server still
// runs, then the server is destroyed, then the engine leaves server mode. The scratch folder goes
// last, with server_.
SqlTest::~SqlTest() {
  read_session_.reset();
  if (server_) {
    if (auto* client = dynamic_cast<TRemoteSession*>(session_->Remote())) client->Logout();
  }
  session_.reset();
  if (server_) {
    server_->server.reset();
    GetEngine()->SetServerMode(false);
  }
  server_.reset();
}

// A folder for looking at the table files directly. A remote run opens a second, local session on
// the same directory at the first call and keeps it; the pointer is valid until the destructor
// resets that session.
TDataDirectory* SqlTest::ReadFolder() {
  if (!server_) return folder_;
  if (read_folder_ == nullptr) {
    read_session_ = std::make_unique<TDataSession>(GetEngine());
    read_folder_ = read_session_->OpenDirectory("Test", dir_.path());
  }
  return read_folder_;
}

std::unique_ptr<TQueryStatement> SqlTest::NewStatement() { return std::make_unique<TQueryStatement>(folder_); }

// An engine error becomes the returned text instead of failing the test, so one comparison covers
// both outcomes. Exceptions of other types pass through to the caller.
std::string SqlTest::Summary(const std::string& sql, int32_t first_line, int32_t column_base) {
  auto statement = NewStatement();
  try {
    statement->Parse(sql, first_line, column_base);
  } catch (const EKVDBEngineError& e) {
    return "ERROR " + std::to_string(e.ErrorCode()) + ": " + e.ErrorMessage() + " @" + std::to_string(e.ErrorLine()) +
           ":" + std::to_string(e.ErrorColumn());
  }
  // A statement run by the server keeps no model on this side.
  if (statement->Query() == nullptr) return "(prepared on the server)";
  return SummarizeQuery(*statement->Query());
}

// Expects the statement to be refused. If it parses, the test is marked as failed but goes on, and
// the caller receives a default SqlFailure.
SqlFailure SqlTest::Failure(const std::string& sql, int32_t first_line, int32_t column_base) {
  auto statement = NewStatement();
  try {
    statement->Parse(sql, first_line, column_base);
  } catch (const EKVDBEngineError& e) {
    return {e.ErrorCode(), e.ErrorMessage(), e.ErrorLine(), e.ErrorColumn()};
  }
  ADD_FAILURE() << "prepared without an error: " << sql;
  return {};
}

}  // namespace kvdb::test

// Table maintenance through the server, each operation compared with the
// same operation done by a local session on a twin folder: create and alter
// (the data-loss question answered by the client), repair, upgrade, optimize,
// copy, empty, index additions and removals, streams, delimited text; and the
// checks of what a client sends (definitions read like a file, rights, files
// on the server confined to the database's folder).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_definition_items.h"
#include "engine/server/configuration.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/open_table.h"
#include "engine/storage/remote_table_cursor.h"
#include "tests/engine/cursor/repair/old_table_writer.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::FieldShape;
using test::IndexShape;
using test::RaisedCode;
using test::ServerTest;

// Writes two lowercase digits per byte, high half first, so the bytes 0x0a 0xff become "0aff".
// Lengths need no separator because callers print a fixed number of bytes per item, and a size of
// 0 gives an empty string.
std::string Hex(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

// What a table is, as a local session reads it: settings, definitions,
// full-text parameters and every record (its ID and field values), in the
// order of the primary index.
std::string Picture(const std::string& folder_path, const std::string& table) {
  // The picture has its own session and opens the folder by path, so the server's folder is read
  // from disk too and not through the server. The table is opened without SetExclusive, which is
  // why the tests close their exclusive cursors before they compare pictures.
  TDataSession local(GetEngine());
  TDataDirectory* folder = local.OpenDirectory("picture", folder_path);
  TDataCursor c(folder);
  c.SetTableName(table);
  c.OpenCursor();
  std::ostringstream out;
  out << "locale " << c.GetLocaleID() << " version " << c.GetUserMajorVersion() << "." << c.GetUserMinorVersion()
      << " description '" << c.GetDescription() << "' page " << c.GetIndexPageSize() << " block "
      << c.GetBlobBlockSize() << " autoinc " << c.GetLastAutoIncValue() << "\n";
  TDataTable* t = c.GetTable();
  for (uint32_t i = 0; i < t->GetFieldCount(); ++i) {
    // The buffer starts as zeros, so a byte that EncodeTo might leave alone prints as 00 on both
    // sides and not as whatever the stack held.
    uint8_t image[kFieldDescriptorSize] = {};
    t->GetFieldDescriptor(int(i))->EncodeTo(image);
    out << "field " << Hex(image, sizeof image) << "\n";
  }
  std::vector<uint32_t> slots;
  // The bound is inclusive: with an index count of 2 this collects slots 0, 1 and 2. The last slot
  // of the table is added by hand below because the count does not lead to it.
  for (uint32_t n = 0; n <= t->GetIndexCount(); ++n) slots.push_back(n);
  slots.push_back(kIndexSlotCount - 1);
  for (uint32_t n : slots) {
    uint8_t image[kIndexDescriptorSize] = {};
    t->GetIndexDescriptor(n).EncodeTo(image);
    out << "index " << n << " " << Hex(image, sizeof image) << "\n";
  }
  TLocaleStringList words(c.LocaleID());
  CharSet space{}, include{};
  c.GetTextIndexParams(words, space, include);
  out << "stop words";
  for (size_t i = 0; i < words.Count(); ++i) out << " " << words[i];
  out << "\nspace '" << CharSetToText(space) << "' include '" << CharSetToText(include) << "'\n";
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  c.SetToBegin();
  // Any result other than 0 ends the walk, so a record appears in the picture only if it was read
  // successfully.
  while (c.GetNextRecord(r.data()) == 0) {
    out << "record " << TDataCursor::GetRecordID(r.data());
    for (uint32_t i = 1; i <= c.GetFieldCount(); ++i) {
      const FieldDescriptor& f = c.GetFieldDescriptor(int32_t(i));
      std::vector<uint8_t> value(size_t(f.physical_size) + 8, 0);
      bool is_null = false;
      c.GetFieldValue(int32_t(i), r.data(), is_null, value.data());
      // A null prints as a word and not as bytes, so it can't be mistaken for a zero value: the
      // integer 0 prints as 00000000. AlterAsksTheClientBeforeDataIsLostAndFollowsItsAnswer
      // searches the picture for this word.
      out << " " << (is_null ? std::string("null") : Hex(value.data(), f.physical_size));
    }
    out << "\n";
  }
  c.CloseCursor();
  return out.str();
}

// A file that can't be opened gives an empty string and no error. Two missing files therefore
// compare equal, so a test that compares contents must also check that there is something in them.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ID, NAME (20), V (10): the table most cases start from.
TableStructure ItemsStructure() {
  // Key fields are given by number, counted from 1, so {2} is NAME and {3} would be V.
  IndexShape by_name{"ByName", {2}};
  return test::MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 20}, {"V", dtString, 10}}, nullptr, {by_name});
}

// Every table lives twice: in the folder of the server's database "main" and in a twin folder used
// by a local session. A test writes the same rows to both with WriteBoth, runs one operation
// through RemoteCursor and the same one through LocalCursor, and then lets ExpectSameTable read
// both results from disk. OpenRaw, Position and DelimitedItems serve the tests that put request
// items together by hand.
class RemoteTablesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    local_folder_ = dir_.File("local");
    ::mkdir(main_folder_.c_str(), 0700);
    ::mkdir(local_folder_.c_str(), 0700);
    local_session_ = std::make_unique<TDataSession>(GetEngine());
    // The engine runs as a server here: the twin's session works as the
    // application's own.
    local_session_->SetApplicationAccess(true);
    local_ = local_session_->OpenDirectory("local", local_folder_);
  }
  void TearDown() override {
    // The local session goes first, while what the base fixture set up still stands. local_ was
    // obtained from this session and must not be used after this point.
    local_session_.reset();
    ServerTest::TearDown();
  }

  TDataDirectory* RemoteMain(TRemoteSession* client) { return SessionOf(client)->OpenDirectory("main", ""); }
  // A closed, exclusive cursor named `name` on the server's "main".
  std::unique_ptr<TDataCursor> RemoteCursor(TRemoteSession* client, const std::string& name) {
    auto c = std::make_unique<TDataCursor>(RemoteMain(client));
    c->SetTableName(name);
    c->SetExclusive(true);
    return c;
  }
  // The same on the local twin folder.
  std::unique_ptr<TDataCursor> LocalCursor(const std::string& name) {
    auto c = std::make_unique<TDataCursor>(local_);
    c->SetTableName(name);
    c->SetExclusive(true);
    return c;
  }

  // The same rows written into `name` of both folders, through local sessions.
  void WriteBoth(const std::string& name, const TableStructure& s, const std::vector<std::vector<std::string>>& rows) {
    for (const std::string& path : {main_folder_, local_folder_}) {
      // One session per folder and round. The cursor is declared after it and so is destroyed
      // first, before the session whose directory it works on.
      TDataSession writer(GetEngine());
      TDataCursor c(writer.OpenDirectory("writer", path));
      c.SetTableName(name);
      c.SetExclusive(true);
      // The second argument allows an existing table of that name to be replaced, so a test can
      // call WriteBoth again for the same name.
      c.CreateTable(s, true);
      c.OpenCursor();
      std::vector<uint8_t> r = c.CreateRecordBuffer();
      for (const auto& row : rows) {
        c.InitRecord(r.data());
        // The first column must hold a number, since std::stoi throws on other text, and a row may
        // not be empty. The other columns are text: row[i] goes to field i + 1, so {"1", "one",
        // "x"} fills fields 1, 2 and 3. A shorter row leaves the remaining fields as InitRecord
        // set them.
        test::SetInt(c, r.data(), 1, std::stoi(row[0]));
        for (size_t i = 1; i < row.size(); ++i) test::SetText(c, r.data(), int32_t(i + 1), row[i]);
        c.AppendRecord(r.data());
      }
      c.CloseCursor();
    }
  }

  void ExpectSameTable(const std::string& name, const std::string& local_name = {}) {
    // Equal pictures show only that both sides ended alike, not that the operation did anything.
    // Tests where that matters check a code, a count or a log as well.
    EXPECT_EQ(Picture(main_folder_, name), Picture(local_folder_, local_name.empty() ? name : local_name));
  }

  // A server cursor opened on `name`, driven request by request.
  std::unique_ptr<TRemoteTableCursor> OpenRaw(TRemoteSession* client, const std::string& name, bool exclusive = true) {
    // Goes below TDataCursor, so a test can send items that an ordinary cursor would not put
    // together. It returns an open cursor, and the test has to close it before the table is
    // pictured.
    auto c = std::make_unique<TRemoteTableCursor>(*client, RemoteMain(client)->RemoteHandle());
    c->Open(name, exclusive);
    return c;
  }
  static ItemWriter Position(const TRemoteTableCursor& c) {
    // Requests that depend on the cursor's place start with these items: the bookmark, then one
    // byte each for begin and end of file. They are a copy of the state at the time of the call,
    // so a request sent after the cursor may have moved needs a new one.
    ItemWriter w;
    const RemoteCursorState& s = c.State();
    w.Bytes(s.bookmark.data(), s.bookmark.size());
    w.U8(s.bof ? 1 : 0);
    w.U8(s.eof ? 1 : 0);
    return w;
  }
  static ItemWriter DelimitedItems(const std::string& file, const std::vector<FieldDescriptor>& fields) {
    // Export and import read the same layout, so one builder serves both. The order is fixed, and
    // the date format comes before the time format here, while ExportTable and ImportTable take
    // the time format first.
    ItemWriter w;
    w.Text(file);
    w.U8(',');
    w.U16(uint16_t(fields.size()));
    // The number of descriptors must match the count written just before, since the reader has
    // nothing else to tell it where the list ends.
    for (const FieldDescriptor& f : fields) WriteFieldDescriptorItem(w, f);
    w.Text("yyyy-mm-dd");
    w.Text("hh:nn:ss");
    w.U8('.');
    w.U8(1);  // headers
    w.U8(0);  // progress
    return w;
  }

  std::string local_folder_;
  std::unique_ptr<TDataSession> local_session_;
  TDataDirectory* local_ = nullptr;
};

// ---------------------------------------------------------------------------
// Create

TEST_F(RemoteTablesTest, CreateGivesTheTableALocalCreateGives) {
  // The first three cases cover the states of stop_words: left unset for the default list, set to
  // an empty list for none, and set to words of its own. An unset list and an empty one must stay
  // distinct on the way to the server.
  struct Case {
    const char* label;
    std::function<void(TableStructure&)> tune;
  };
  const std::vector<Case> cases = {
      {"default stop words", [](TableStructure&) {}},
      {"no stop words", [](TableStructure& s) { s.stop_words = std::vector<std::string>{}; }},
      {"own stop words and character sets",
       [](TableStructure& s) {
         s.stop_words = std::vector<std::string>{"and", "the", "zebra"};
         s.space_chars = TextToCharSet(" -/");
         s.include_chars = TextToCharSet("#");
       }},
      {"settings",
       [](TableStructure& s) {
         s.description = "the items";
         s.user_major = 3;
         s.user_minor = 7;
         // 8190 is 1023 * 8 + 6, so the next multiple of 8 is 8192.
         s.index_page_size = 8190;  // rounded up to a multiple of 8
         s.blob_block_size = 1020;
         s.last_autoinc = 41;
       }},
      {"primary, secondary and full-text indexes",
       [](TableStructure& s) {
         IndexShape primary{"", {1}, true};
         s.primary_index = test::MakeIndex(primary, s.fields);
         // Orders by V and, where V is equal, by ID. The third member is false, so repeated keys
         // are allowed.
         s.secondary_indexes.push_back(test::MakeIndex({"ByV", {3, 1}, false, true}, s.fields));
         s.text_index = FullTextIndexDescriptor({2, 3});
       }},
  };
  TRemoteSession* client = Client();
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string name = "t" + std::to_string(++n);
    // Each case tunes a fresh structure and gets a table name of its own, t1 to t5, so no setting
    // of one case carries over into the next.
    TableStructure s = ItemsStructure();
    k.tune(s);
    RemoteCursor(client, name)->CreateTable(s);
    LocalCursor(name)->CreateTable(s);
    ExpectSameTable(name);
  }
}

TEST_F(RemoteTablesTest, CreateOverAnExistingTableNeedsTheReplaceFlag) {
  WriteBoth("items", ItemsStructure(), {{"1", "one", "x"}});
  TRemoteSession* client = Client();
  // A single field with another name, so a create that went through shows at once in the picture.
  TableStructure other = test::MakeStructure({{"OTHER", dtInteger}});
  EXPECT_EQ(RaisedCode([&] { RemoteCursor(client, "items")->CreateTable(other, false); }), KVDB_TABLEEXISTS);
  EXPECT_EQ(RaisedCode([&] { LocalCursor("items")->CreateTable(other, false); }), KVDB_TABLEEXISTS);
  // Run after both refusals: a server that had already begun to replace the table before raising
  // would leave a picture unlike the local one.
  ExpectSameTable("items");
  RemoteCursor(client, "items")->CreateTable(other, true);
  LocalCursor("items")->CreateTable(other, true);
  ExpectSameTable("items");
}

// The definition items of a create request as a client could send them.
ItemWriter CreateItems(const std::string& name, const TableStructure& s, uint16_t field_count,
                       uint8_t secondary_count) {
  ItemWriter w;
  w.Text(name);
  w.U8(0);
  ItemWriter body;
  // The normal writer produces the settings, which keeps them valid. Only the field and index part
  // that follows them is built by hand, so a refusal can be put down to that part.
  WriteTableDefinition(body, s, false, {});
  // Cut the counts and lists out of the writer's items and put the given
  // ones in their place.
  ItemWriter head;
  ItemReader in(body.Buffer());
  // Each read must have the same type and place as the write in WriteTableDefinition; if that
  // order changes, this copy has to change with it. It also holds only while the structure has no
  // stop words of its own, because the words of a list are not copied.
  head.I32(in.I32());
  head.U16(in.U16());
  head.U16(in.U16());
  head.U8(in.U8());
  head.Text(in.Text());
  head.Text(in.Text());
  head.I32(in.I32());
  head.I32(in.I32());
  head.I32(in.I32());
  head.I32(in.I32());  // stop-word count -1
  head.Text(in.Text());
  head.Text(in.Text());
  head.U8(in.U8());
  w.Append(head.Buffer());
  w.U16(field_count);
  // The fields repeat when the count is larger than the structure: a count of 2 for a one-field
  // structure writes that field twice. With a count of 0 the loop body, and so the modulo, never
  // runs.
  for (uint16_t i = 0; i < field_count; ++i) WriteFieldDescriptorItem(w, s.fields[i % s.fields.size()]);
  w.U8(secondary_count);
  // The bound is inclusive, so this writes one blank descriptor more than the count, and another
  // follows the loop: 2 in all for a count of 0, and 33 for a count of 31.
  for (int i = 0; i <= secondary_count; ++i) WriteIndexDescriptorItem(w, IndexDescriptor{});
  WriteIndexDescriptorItem(w, IndexDescriptor{});
  return w;
}

TEST_F(RemoteTablesTest, DefinitionsFromTheClientAreCheckedAsAFileWouldBe) {
  TRemoteSession* client = Client();
  // This cursor is never opened, since a create request names its table itself. All refused
  // requests and the good one at the end go through it, which also shows that a refusal leaves the
  // connection usable.
  auto raw = std::make_unique<TRemoteTableCursor>(*client, RemoteMain(client)->RemoteHandle());
  TableStructure one = test::MakeStructure({{"A", dtInteger}});
  TableStructure many;
  for (int i = 0; i < 1025; ++i) {
    FieldShape f{"F" + std::to_string(i), dtInteger};
    many.fields.push_back(test::MakeFields({f})[0]);
    // The fields are made one at a time, so the running number is set here. Numbered 1 to 1025
    // they look like a proper list, which leaves their count as the reason to refuse them.
    many.fields.back().number = int16_t(i + 1);
  }
  struct Case {
    const char* label;
    // The items are built when the case runs. The lambdas hold references to `one` and `many`, so
    // both must live as long as the list.
    std::function<ItemWriter()> items;
    uint16_t code;
  };
  const std::vector<Case> cases = {
      {"no field", [&] { return CreateItems("bad", one, 0, 0); }, KVDB_FLDLIMIT},
      {"1025 fields", [&] { return CreateItems("bad", many, 1025, 0); }, KVDB_FLDLIMIT},
      {"31 secondary indexes", [&] { return CreateItems("bad", one, 1, 31); }, KVDB_INDEXLIMIT},
      {"fewer fields than counted",
       [&] {
         ItemWriter w = CreateItems("bad", one, 2, 0);
         std::vector<uint8_t>& b = w.Buffer();
         // Two index descriptor items end the request, and the cut is as long as three. It
         // therefore takes both, the secondary count and part of the field list, so the reader
         // runs out of data while the count still promises two fields.
         b.erase(b.end() - long(3 * (4 + kIndexDescriptorSize)), b.end());
         return w;
       },
       KVDB_UNCOMPRESS},
      {"an index on a field that is not there",
       [&] {
         TableStructure s = one;
         s.secondary_indexes.push_back(IndexDescriptor{});
         s.secondary_indexes[0].name = "Missing";
         // The table has one field, so field 9 does not exist. This case uses WriteTableDefinition
         // directly because CreateItems can only write blank index descriptors.
         s.secondary_indexes[0].fields[0] = 9;
         ItemWriter w;
         w.Text("bad");
         w.U8(0);
         WriteTableDefinition(w, s, false, {});
         return w;
       },
       KVDB_INVALIDIDXDESC},
      {"a computed field",
       [&] {
         TableStructure s = one;
         s.fields[0].computed = 1;
         ItemWriter w;
         w.Text("bad");
         w.U8(0);
         WriteTableDefinition(w, s, false, {});
         return w;
       },
       KVDB_INVALIDFLDTYPE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(RaisedCode([&] { raw->Send(REQUEST_CREATETABLE, k.items()); }), k.code);
    // A definition must be refused before anything reaches the disk; a half-made table would be
    // found here, and the next case would meet it under the same name.
    EXPECT_FALSE(RemoteMain(client)->TableExists("bad"));
  }

  // Record offsets far out of the record are laid out again, as a local
  // create lays them out.
  TableStructure s = ItemsStructure();
  // ItemsStructure is the same on both sides except for these offsets, which only the server's
  // request carries. The local create below gets the untouched structure, so equal pictures show
  // that nothing of the 60000 reached the file.
  for (FieldDescriptor& f : s.fields) f.offset = 60000;
  ItemWriter w;
  w.Text("items");
  w.U8(0);
  WriteTableDefinition(w, s, false, {});
  raw->Send(REQUEST_CREATETABLE, w);
  LocalCursor("items")->CreateTable(ItemsStructure());
  ExpectSameTable("items");
}

// ---------------------------------------------------------------------------
// Alter

TEST_F(RemoteTablesTest, AlterAsksTheClientBeforeDataIsLostAndFollowsItsAnswer) {
  WriteBoth("items", ItemsStructure(), {{"1", "one", "123"}, {"2", "two", "abc"}, {"3", "three", "7"}});
  TRemoteSession* client = Client();
  // V becomes an integer: "abc" cannot follow.
  TableStructure next = ItemsStructure();
  // Of the three values in V, "123" and "7" convert and "abc" does not, so exactly one question is
  // due.
  next.fields[2].data_type = dtInteger;
  next.fields[2].size = 0;
  // Keeps each question as the cause's number and its context in one string, so both sides compare
  // as plain lists. The callback holds a pointer to this object, which must therefore outlive the
  // cursor that calls it.
  struct Asked {
    std::vector<std::string> questions;
    bool answer = false;
    DataLostCallback Callback() {
      return [this](TDataLossCause cause, const std::string& context, bool& go_on, bool& stop_asking) {
        questions.push_back(std::to_string(int(cause)) + " " + context);
        go_on = answer;
        // Leaves asking switched on, so a second loss would produce a second question and the
        // count checked below means something.
        stop_asking = false;
      };
    }
  };
  // The no has to come first. It leaves V as text, so the second round meets the same loss again;
  // after a yes the column would already be an integer and nothing would be left to ask.
  for (bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "answered yes" : "answered no");
    Asked remote, local;
    remote.answer = local.answer = answer;
    std::vector<int> remote_progress;
    auto rc = RemoteCursor(client, "items");
    rc->SetDataLostCallback(remote.Callback());
    rc->SetProgressCallback([&](int percent) { remote_progress.push_back(percent); });
    auto lc = LocalCursor("items");
    lc->SetDataLostCallback(local.Callback());
    const uint16_t remote_code = RaisedCode(
        [&] { rc->AlterTable(next, {.no_backup = true, .progress_wanted = true, .data_loss_wanted = true}); });
    const uint16_t local_code = RaisedCode(
        [&] { lc->AlterTable(next, {.no_backup = true, .progress_wanted = true, .data_loss_wanted = true}); });
    // The exact code is not fixed here, only that both sides agree. RaisedCode gives 0 when
    // nothing is raised, so this also covers the round that goes through.
    EXPECT_EQ(remote_code, local_code);
    EXPECT_EQ(remote.questions, local.questions);
    ASSERT_EQ(remote.questions.size(), 1u);
    EXPECT_EQ(remote.questions[0], std::to_string(int(dlFieldConversion)) + " V");
    if (answer) {
      ASSERT_FALSE(remote_progress.empty());
      // Progress must travel from the server back to the client's callback during the request.
      // Only the completed run is sure to reach 100, so the refused one is not checked.
      EXPECT_EQ(remote_progress.back(), 100);
    }
    ExpectSameTable("items");
  }
  // After the yes the column is an integer, "abc" gone.
  const std::string picture = Picture(main_folder_, "items");
  // WriteBoth filled every field of these three records, so the only null that can turn up is the
  // V of record 2.
  EXPECT_NE(picture.find("null"), std::string::npos) << picture;
}

TEST_F(RemoteTablesTest, AlterWithoutAnyoneToAskFailsAndKeepsTheTable) {
  WriteBoth("items", ItemsStructure(), {{"1", "one", "abc"}});
  TRemoteSession* client = Client();
  TableStructure next = ItemsStructure();
  next.fields[2].data_type = dtInteger;
  next.fields[2].size = 0;
  // Asking to be asked, with nobody there to answer, changes nothing.
  const uint16_t remote_code = RaisedCode(
      [&] { RemoteCursor(client, "items")->AlterTable(next, {.no_backup = true, .data_loss_wanted = true}); });
  EXPECT_EQ(remote_code,
            RaisedCode([&] { LocalCursor("items")->AlterTable(next, {.no_backup = true, .data_loss_wanted = true}); }));
  // Fixes the code itself, since the comparison above would also hold if neither side had raised
  // anything.
  EXPECT_EQ(remote_code, KVDB_INVALIDFLDTYPE);
  ExpectSameTable("items");

  // A changed definition without loss goes through the same way on both.
  TableStructure wider = ItemsStructure();
  // NAME grows from 20 to 40 characters. Every stored value still fits, so no question has to be
  // asked for and none is expected.
  wider.fields[1].size = 40;
  wider.description = "wider";
  RemoteCursor(client, "items")->AlterTable(wider, {.no_backup = true});
  LocalCursor("items")->AlterTable(wider, {.no_backup = true});
  ExpectSameTable("items");
}

// ---------------------------------------------------------------------------
// Repair, upgrade, optimize

struct RunLog {
  // Log lines and progress steps go into one list in the order they arrive, so comparing two lists
  // also compares how the two kinds are mixed. The "log " prefix keeps them apart.
  std::vector<std::string> lines;
  // Both callbacks hold a pointer to this object. The log must be declared before the cursor's
  // run, stay where it is, and live until the run is over.
  void Attach(TDataCursor& c) {
    c.SetLogCallback([this](const std::string& line) { lines.push_back("log " + StripTimes(line)); });
    c.SetSteppedProgressCallback(
        [this](const std::string& step, int percent) { lines.push_back(step + " " + std::to_string(percent)); });
  }
  // Start and end lines carry the time of day, and the repair that ends an
  // upgrade names its work table after the thread that runs it.
  static std::string StripTimes(const std::string& line) {
    // Everything from the first " at " on is dropped, whatever follows it. This happens on both
    // sides, so a difference after those letters would go unnoticed.
    const size_t at = line.find(" at ");
    std::string s = at == std::string::npos ? line : line.substr(0, at);
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // Only lines that begin with the 16 characters "Repair of table " have their digits masked;
      // numbers in other lines still count in the comparison. A run of digits becomes a single
      // '#', so "Repair of table w4711" and "Repair of table w23" both turn into "Repair of table
      // w#", whatever the length of the number.
      if (std::isdigit(static_cast<unsigned char>(s[i])) && i > 0 && s.compare(0, 16, "Repair of table ") == 0) {
        if (out.empty() || out.back() != '#') out += '#';
      } else {
        out += s[i];
      }
    }
    return out;
  }
};

TEST_F(RemoteTablesTest, RepairReportsAndMendsAsALocalRepairDoes) {
  WriteBoth("items", ItemsStructure(), {{"1", "one", "a"}, {"2", "two", "b"}, {"3", "three", "c"}});
  TRemoteSession* client = Client();
  // Verify only, nothing asked: one byte, no callbacks.
  {
    RunLog log;
    auto rc = RemoteCursor(client, "items");
    log.Attach(*rc);
    EXPECT_TRUE(rc->RepairTable({.verify_only = true}));
    // The callbacks are attached, so the silence comes from the options: neither the log nor the
    // steps were asked for.
    EXPECT_TRUE(log.lines.empty());
  }
  // The index file's secondary root points nowhere in both folders.
  for (const std::string& path : {main_folder_, local_folder_}) {
    const std::string idx = path + "/items" + GetEngine()->Settings().TableIndexExtension;
    // Opening for both reading and writing keeps the existing contents. Only 4 bytes from offset
    // 38 are overwritten, and the stream closes at the end of each round, so the damage is on disk
    // before a cursor reads it.
    std::fstream f(idx, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(34 + 4);
    const int32_t bad = 99999;
    f.write(reinterpret_cast<const char*>(&bad), 4);
  }
  // Verifying comes first because it must leave the damage in place; after the repair there would
  // be nothing for it to find.
  for (bool verify_only : {true, false}) {
    SCOPED_TRACE(verify_only ? "verify" : "repair");
    RunLog remote, local;
    auto rc = RemoteCursor(client, "items");
    remote.Attach(*rc);
    auto lc = LocalCursor("items");
    local.Attach(*lc);
    const bool remote_ok = rc->RepairTable({.verify_only = verify_only, .log_wanted = true, .steps_wanted = true});
    const bool local_ok = lc->RepairTable({.verify_only = verify_only, .log_wanted = true, .steps_wanted = true});
    EXPECT_EQ(remote_ok, local_ok);
    // False means that damage was found, in the repairing run as well. That the repair worked
    // shows in the verify after the loop, which must return true.
    EXPECT_FALSE(remote_ok);
    EXPECT_EQ(remote.lines, local.lines);
    EXPECT_FALSE(remote.lines.empty());
  }
  EXPECT_TRUE(RemoteCursor(client, "items")->RepairTable({.verify_only = true}));
  ExpectSameTable("items");
}

TEST_F(RemoteTablesTest, UpgradeOfAnOldTableMatchesALocalUpgrade) {
  test::OldTableShape old;
  old.version = 4;
  old.fields = {{"ID", dtInteger}, {"Name", dtString, 0, 20}};
  old.primary = {"", {1}, true};
  old.secondary = {{"ByName", {2}}};
  // IDs rise while names fall, from name4 for ID 1 to name1 for ID 4, so the primary order and the
  // ByName order are opposites and a mix-up of the two indexes would show.
  for (int i = 1; i <= 4; ++i)
    old.records.push_back({test::OldValue::Int(i), test::OldValue::Text("name" + std::to_string(5 - i))});
  test::OldTableWriter(old).Write(main_folder_ + "/old");
  test::OldTableWriter(old).Write(local_folder_ + "/old");
  TRemoteSession* client = Client();
  RunLog remote, local;
  auto rc = RemoteCursor(client, "old");
  remote.Attach(*rc);
  rc->UpgradeTable();
  auto lc = LocalCursor("old");
  local.Attach(*lc);
  lc->UpgradeTable();
  EXPECT_EQ(remote.lines, local.lines);
  // Two empty logs would also compare equal. This makes sure that the upgrade's reports really
  // came over from the server.
  EXPECT_FALSE(remote.lines.empty());
  ExpectSameTable("old");
}

TEST_F(RemoteTablesTest, OptimizeRewritesInTheIndexOrderAsLocally) {
  // By name the order is alpha, mid, zeta, which is ID 2, 3, 1 and so differs from the order of
  // writing. A run that ignored the index would leave the records where they were.
  WriteBoth("items", ItemsStructure(), {{"1", "zeta", "a"}, {"2", "alpha", "b"}, {"3", "mid", "c"}});
  TRemoteSession* client = Client();
  std::vector<int> progress;
  auto rc = RemoteCursor(client, "items");
  rc->SetProgressCallback([&](int percent) { progress.push_back(percent); });
  // The last argument asks for progress. The local call leaves it out, which may not change the
  // result.
  const int32_t remote_count = rc->OptimizeTable("ByName", true, true);
  EXPECT_EQ(remote_count, LocalCursor("items")->OptimizeTable("ByName", true));
  // The result is 4 although the table holds three records, so it must not be read as the number
  // of records.
  EXPECT_EQ(remote_count, 4);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  ExpectSameTable("items");
  EXPECT_EQ(RaisedCode([&] { RemoteCursor(client, "items")->OptimizeTable("NoSuchIndex"); }),
            RaisedCode([&] { LocalCursor("items")->OptimizeTable("NoSuchIndex"); }));
}

// ---------------------------------------------------------------------------
// Operations on an open server cursor

// An open remote cursor and an open local one on the twin, driven alike.
struct Twins {
  std::unique_ptr<TDataCursor> remote, local;
  // Runs `step` on both; both raise the same error or neither does.
  uint16_t Both(const std::function<void(TDataCursor&)>& step) {
    // The step runs twice, first on the remote cursor and then on the local one. A counter that it
    // changes therefore grows for both sides.
    const uint16_t remote_code = RaisedCode([&] { step(*remote); });
    const uint16_t local_code = RaisedCode([&] { step(*local); });
    EXPECT_EQ(remote_code, local_code);
    return remote_code;
  }
  // The IDs both show in their current order, and their record counts.
  void ExpectSameView() {
    // Looks through the open cursors, not at the files, and so also covers what lives only in a
    // cursor, such as its current index. The IDs are compared as lists, so their order counts.
    EXPECT_EQ(test::GetInts(*remote, 1), test::GetInts(*local, 1));
    EXPECT_EQ(remote->GetRecordCount(), local->GetRecordCount());
    EXPECT_EQ(remote->CurrentIndexNumber(), local->CurrentIndexNumber());
  }
};

TEST_F(RemoteTablesTest, IndexesCopyAndEmptyThroughARemoteCursorMatchLocalOnes) {
  // Records 2 and 3 share the V value "x", which is the duplicate that the unique index meets. The
  // rows are written out of ID order, so natural order and primary order differ.
  WriteBoth("items", ItemsStructure(), {{"2", "b", "x"}, {"1", "a", "y"}, {"3", "c", "x"}});
  TRemoteSession* client = Client();
  Twins t{RemoteCursor(client, "items"), LocalCursor("items")};
  t.Both([](TDataCursor& c) { c.OpenCursor(); });
  const std::vector<FieldDescriptor> fields = ItemsStructure().fields;

  // A unique index on V meets a duplicate. Without a handler and without
  // leave to delete duplicates the add fails; the data-loss question
  // answered no leaves the table without it, on both sides.
  const IndexDescriptor unique_v = test::MakeIndex({"UniqueV", {3}, true}, fields);
  EXPECT_EQ(t.Both([&](TDataCursor& c) {
    c.AddSecondaryIndex(unique_v, {.delete_duplicates = false, .data_loss_wanted = true});
  }),
            KVDB_KEYVIOL);
  EXPECT_FALSE(t.remote->IndexExists("UniqueV"));
  // The remote cursor stays on its index (the local one falls back to
  // natural order): both go to the primary index again and read alike.
  t.Both([](TDataCursor& c) { c.SetIndexName(""); });
  t.ExpectSameView();
  int asked = 0;
  auto refuse = [&](TDataLossCause, const std::string&, bool& go_on, bool&) {
    ++asked;
    go_on = false;
  };
  t.remote->SetDataLostCallback(refuse);
  t.local->SetDataLostCallback(refuse);
  t.Both(
      [&](TDataCursor& c) { c.AddSecondaryIndex(unique_v, {.delete_duplicates = false, .data_loss_wanted = true}); });
  // One question from each side: 2 in all after the refusal, and 4 after the accepted attempt
  // further down.
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(t.remote->IndexExists("UniqueV"));
  EXPECT_FALSE(t.local->IndexExists("UniqueV"));
  t.ExpectSameView();
  // Answered yes, the later record of the pair goes and the index stays.
  auto accept = [&](TDataLossCause cause, const std::string&, bool& go_on, bool&) {
    EXPECT_EQ(cause, dlKeyViolation);
    ++asked;
    go_on = true;
  };
  t.remote->SetDataLostCallback(accept);
  t.local->SetDataLostCallback(accept);
  EXPECT_EQ(t.Both([&](TDataCursor& c) {
    c.AddSecondaryIndex(unique_v, {.delete_duplicates = false, .data_loss_wanted = true});
  }),
            0);
  EXPECT_EQ(asked, 4);
  EXPECT_TRUE(t.remote->IndexExists("UniqueV"));
  // Three records less the one given up for the duplicate "x".
  EXPECT_EQ(t.remote->GetRecordCount(), 2);
  t.ExpectSameView();

  // A secondary index on V and the primary on ID, each then used.
  const IndexDescriptor by_v = test::MakeIndex({"ByV", {3, 1}}, fields);
  EXPECT_EQ(t.Both([&](TDataCursor& c) { c.AddSecondaryIndex(by_v); }), 0);
  EXPECT_EQ(t.Both([](TDataCursor& c) { c.SetIndexName("ByV"); }), 0);
  t.ExpectSameView();
  const IndexDescriptor primary = test::MakeIndex({"", {1}, true}, fields);
  EXPECT_EQ(t.Both([&](TDataCursor& c) { c.AddPrimaryIndex(primary); }), 0);
  EXPECT_EQ(t.Both([](TDataCursor& c) { c.SetIndexName(""); }), 0);
  t.ExpectSameView();

  // The copy, with its indexes, into the same database; then into places
  // the user may not reach, which are refused with nothing written.
  EXPECT_EQ(t.Both([](TDataCursor& c) { c.CopyTable("", "copy", false, true); }), 0);
  ::mkdir(dir_.File("other").c_str(), 0700);
  bool invalid = false;
  // Gives alice the right to read and nothing more, so the copy into "other" fails for lack of a
  // right, while the other two targets fail because no such database exists.
  server_->Configuration().AddDatabase("other", "read only for alice", dir_.File("other"), invalid);
  server_->Configuration().AddDatabaseUser("other", "alice", kRightRead);
  // "../local" gets the same answer as "nowhere": the server takes the target as the name of a
  // database and does not follow it as a path.
  for (const auto& [database, code] : std::vector<std::pair<std::string, uint16_t>>{
           {"nowhere", KVDB_REMOTENODB}, {"other", KVDB_REMOTENOTAUTH}, {"../local", KVDB_REMOTENODB}}) {
    SCOPED_TRACE(database);
    EXPECT_EQ(RaisedCode([&] { t.remote->CopyTable(database, "copy2", false, true); }), code);
  }
  struct stat st {};
  const std::string data_ext = GetEngine()->Settings().TableDataExtension;
  // These are the places where a copy could have landed: the database without write rights, the
  // twin folder that "../local" points at, and the working directory of the test.
  for (const std::string& path : {dir_.File("other/copy2"), local_folder_ + "/copy2", std::string("copy2")})
    EXPECT_NE(::stat((path + data_ext).c_str(), &st), 0) << path;

  // ByName goes and can no longer be chosen; then every index goes.
  EXPECT_EQ(t.Both([](TDataCursor& c) { c.DeleteIndex("ByName"); }), 0);
  // The code is not fixed, but Both still checks that it is the same on each side.
  EXPECT_NE(t.Both([](TDataCursor& c) { c.SetIndexName("ByName"); }), 0);
  EXPECT_EQ(t.Both([](TDataCursor& c) { c.SetIndexName("ByV"); }), 0);
  t.ExpectSameView();
  // Both cursors hold the table exclusively, so they have to be closed before the pictures are
  // taken and opened again for the next steps.
  t.Both([](TDataCursor& c) { c.CloseCursor(); });
  ExpectSameTable("items");
  ExpectSameTable("copy");

  t.Both([](TDataCursor& c) { c.OpenCursor(); });
  EXPECT_EQ(t.Both([](TDataCursor& c) { c.DeleteAllIndexes(); }), 0);
  EXPECT_NE(t.Both([](TDataCursor& c) { c.SetIndexName("ByV"); }), 0);
  t.ExpectSameView();
  EXPECT_EQ(t.Both([](TDataCursor& c) { c.EmptyTable(); }), 0);
  t.ExpectSameView();
  t.Both([](TDataCursor& c) { c.CloseCursor(); });
  ExpectSameTable("items");
}

TEST_F(RemoteTablesTest, StreamsAndTextParametersThroughARemoteCursorMatchLocalOnes) {
  TableStructure s = ItemsStructure();
  s.stop_words = std::vector<std::string>{"a", "the"};
  s.space_chars = TextToCharSet(" ;");
  WriteBoth("items", s, {{"1", "one", "a"}, {"2", "two", "b"}});
  WriteBoth("target", s, {{"9", "nine", "z"}});
  TRemoteSession* client = Client();
  Twins t{RemoteCursor(client, "items"), LocalCursor("items")};
  t.Both([](TDataCursor& c) { c.OpenCursor(); });
  for (uint8_t mode : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    std::vector<uint8_t> remote_stream, local_stream;
    std::vector<int> progress;
    t.remote->SetProgressCallback([&](int percent) { progress.push_back(percent); });
    // Progress is asked for on the remote side only. The streams must still be equal byte for
    // byte, so no progress message may end up in the data.
    t.remote->SaveToStream(remote_stream, true, mode);
    t.local->SaveToStream(local_stream, false, mode);
    EXPECT_FALSE(remote_stream.empty());
    EXPECT_EQ(remote_stream, local_stream);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
  }
  TLocaleStringList remote_words, local_words;
  CharSet remote_space{}, remote_include{}, local_space{}, local_include{};
  t.remote->GetTextIndexParams(remote_words, remote_space, remote_include);
  t.local->GetTextIndexParams(local_words, local_space, local_include);
  // The loop below indexes both lists with one counter, so a difference in length has to stop the
  // test here.
  ASSERT_EQ(remote_words.Count(), 2u);
  ASSERT_EQ(remote_words.Count(), local_words.Count());
  for (size_t i = 0; i < remote_words.Count(); ++i) EXPECT_EQ(remote_words[i], local_words[i]);
  EXPECT_TRUE(remote_space == local_space);
  EXPECT_TRUE(remote_include == local_include);

  // The stream goes into "target" on both sides.
  std::vector<uint8_t> stream;
  t.local->SaveToStream(stream, false, 0);
  t.Both([](TDataCursor& c) { c.CloseCursor(); });
  Twins target{RemoteCursor(client, "target"), LocalCursor("target")};
  target.Both([](TDataCursor& c) { c.OpenCursor(); });
  // Both sides load the very same bytes, taken from the local cursor, so a difference afterwards
  // comes from the loading and not from the saving.
  EXPECT_EQ(target.Both([&](TDataCursor& c) { c.LoadFromStream(stream.data(), stream.size()); }), 0);
  target.ExpectSameView();
  // A stream cut short changes nothing, on either side.
  EXPECT_NE(target.Both([&](TDataCursor& c) { c.LoadFromStream(stream.data(), stream.size() - 3); }), 0);
  target.Both([](TDataCursor& c) { c.CloseCursor(); });
  ExpectSameTable("target");

  // A length item that is not the stream's is refused before anything loads.
  auto raw = OpenRaw(client, "target");
  ItemWriter w = Position(*raw);
  // The length claims 5 bytes more than the item that follows really holds. The server has to
  // compare the two before it uses either.
  w.I32(int32_t(stream.size()) + 5);
  w.Bytes(stream.data(), stream.size());
  w.U8(0);
  w.U8(0);
  w.U8(0);
  EXPECT_EQ(RaisedCode([&] { raw->Send(REQUEST_LOADFROMSTREAM, w); }), KVDB_UNCOMPRESS);
  raw->Close();
  ExpectSameTable("target");
}

// A change set for a table of ID (integer) and Name (string 8): per record
// its slot, ID, hash, status (1 deletes, 2 changes or appends) and values.
struct ChangeSet {
  // Values are appended one by one from memory, in the machine's byte order and without padding.
  // The type given to Put decides how many bytes are written, which is why the calls cast their
  // numbers.
  std::vector<uint8_t> b;
  void Raw(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
  }
  template <class T>
  void Put(T v) {
    Raw(&v, sizeof v);
  }
  // One length byte comes before the text, so a name can't be longer than 255 characters.
  void Name(const std::string& s) {
    Put(uint8_t(s.size()));
    Raw(s.data(), s.size());
  }
  // Writes the head that every set starts with: 16 bytes of signature, 8 and 2 bytes of fixed
  // numbers, then type, size, a zero byte and name for each of the two columns. That is 26 + 7 + 9
  // = 42 bytes. The string column has size 9 for its 8 characters, and Record must write just as
  // many.
  ChangeSet() {
    Raw(GetEngine()->SignatureDigest().data(), 16);
    Put(int64_t(42500));
    Put(int16_t(2));
    Put(uint8_t(dtInteger));
    Put(uint16_t(4));
    Put(uint8_t(0));
    Name("ID");
    Put(uint8_t(dtString));
    Put(uint16_t(9));
    Put(uint8_t(0));
    Name("NAME");
  }
  // The order of the Put calls is the format. A record takes 40 bytes, 4 + 4 + 16 + 1 for slot,
  // ID, hash and status, then 1 + 4 and 1 + 9 for the two values, so a set with two records has 42
  // + 80 = 122 bytes.
  void Record(int32_t slot, int32_t id, const Digest16& hash, uint8_t status, int32_t value, const std::string& name) {
    Put(slot);
    Put(id);
    Raw(hash.data(), hash.size());
    Put(status);
    Put(uint8_t(1));
    Put(value);
    Put(uint8_t(1));
    std::string t = name;
    // Pads with zero bytes or cuts, so that 9 bytes are always there for the write below: "r1" is
    // followed by seven zeros.
    t.resize(9, '\0');
    Raw(t.data(), 9);
  }
};

TEST_F(RemoteTablesTest, ChangeSetLoadFailuresEndAsALocalLoadWithoutRetryEnds) {
  // The third member makes the index unique, without which the second "r1" would simply be stored.
  IndexShape unique_name{"ByName", {2}, true};
  const TableStructure s = test::MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 8}}, nullptr, {unique_name});
  WriteBoth("t", s, {{"1", "r1"}, {"2", "r2"}, {"3", "r3"}});
  ExpectSameTable("t");
  // Appending a second "r1" breaks the unique index; the append after it
  // would run only if the failure were skipped.
  ChangeSet changes;
  changes.Record(0, 0, Digest16{}, 2, 7, "r1");
  changes.Record(0, 0, Digest16{}, 2, 6, "r6");
  auto local = LocalCursor("t");

  TRemoteSession* client = Client();
  auto raw = OpenRaw(client, "t");
  raw->Close();
  for (bool ask : {false, true}) {
    SCOPED_TRACE(ask ? "load errors asked" : "load errors not asked");
    // Opened and closed again in every round, because the table must be free for the local reading
    // in ExpectSameTable at the end of it.
    raw->Open("t", true);
    ItemWriter w = Position(*raw);
    w.I32(int32_t(changes.b.size()));
    w.Bytes(changes.b.data(), changes.b.size());
    // Three bytes follow the data: the mode, a switch that stays off, and whether load errors are
    // asked about. The local LoadFromStream call takes the same three in reverse order.
    w.U8(2);
    w.U8(0);
    w.U8(ask ? 1 : 0);
    // Nobody answers the question on this client: the default is to fail.
    const uint16_t remote_code = RaisedCode([&] { raw->Send(REQUEST_LOADFROMSTREAM, w); });
    raw->Close();
    local->OpenCursor();
    int asked = 0;
    if (ask)
      local->SetLoadErrorCallback([&](int32_t, const uint8_t*, uint8_t& action, bool, LoadErrorOperation,
                                      const std::exception_ptr&, const uint8_t*) {
        ++asked;
        // Action 0 lets the error stand, which matches what the remote side does when nobody
        // answers, so both must raise the same code.
        action = 0;
      });
    const uint16_t local_code =
        RaisedCode([&] { local->LoadFromStream(changes.b.data(), changes.b.size(), ask, false, 2); });
    // The callback refers to `asked`, which ends with this round, while the cursor lives on into
    // the next. It has to be removed here.
    local->SetLoadErrorCallback({});
    local->CloseCursor();
    EXPECT_NE(remote_code, 0);
    EXPECT_EQ(remote_code, local_code);
    // The load ends at the first failing record, so there is one question at most; a second would
    // mean that the load had gone on to "r6".
    EXPECT_EQ(asked, ask ? 1 : 0);
    ExpectSameTable("t");
  }
}

TEST_F(RemoteTablesTest, DelimitedTextStaysInsideTheDatabaseFolder) {
  // The comma in "two, too" is also the delimiter, so the value comes back whole only if the
  // export marks it as one field and the import honours that.
  WriteBoth("items", ItemsStructure(), {{"1", "one", "a"}, {"2", "two, too", "b"}});
  TRemoteSession* client = Client();
  const std::vector<FieldDescriptor> columns = {ItemsStructure().fields[0], ItemsStructure().fields[1]};

  // An export inside the folder writes what a local export writes, and the
  // file goes back in through an import on both sides (the remote one by
  // an absolute name inside the folder).
  Twins t{RemoteCursor(client, "items"), LocalCursor("items")};
  t.Both([](TDataCursor& c) { c.OpenCursor(); });
  // The remote name is relative and must end up in the database's folder on the server. The local
  // call has no such folder to start from and gets the full path.
  t.remote->ExportTable("items.txt", ',', false, true, '.', "hh:nn:ss", "yyyy-mm-dd", columns);
  t.local->ExportTable(local_folder_ + "/items.txt", ',', false, true, '.', "hh:nn:ss", "yyyy-mm-dd", columns);
  const std::string exported = ReadFile(main_folder_ + "/items.txt");
  // Proves that the file exists and has contents, since ReadFile would give two missing files the
  // same empty text.
  EXPECT_NE(exported.find("two, too"), std::string::npos) << exported;
  EXPECT_EQ(exported, ReadFile(local_folder_ + "/items.txt"));
  std::vector<int> progress;
  t.remote->SetProgressCallback([&](int percent) { progress.push_back(percent); });
  t.remote->ImportTable(main_folder_ + "/items.txt", ',', true, true, '.', "hh:nn:ss", "yyyy-mm-dd", columns);
  t.local->ImportTable(local_folder_ + "/items.txt", ',', false, true, '.', "hh:nn:ss", "yyyy-mm-dd", columns);
  t.ExpectSameView();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  t.Both([](TDataCursor& c) { c.CloseCursor(); });
  ExpectSameTable("items");
  auto raw = OpenRaw(client, "items", false);
  raw->Close();

  // Paths that lead out of the folder are refused, for both directions.
  const std::string outside = dir_.File("outside.txt");
  // The link lies inside the folder and its target does not exist yet. A check of the name alone
  // would let it pass, and the export would then create the file outside.
  ASSERT_EQ(::symlink(outside.c_str(), (main_folder_ + "/link.txt").c_str()), 0);
  ::mkdir(dir_.File("elsewhere").c_str(), 0700);
  ASSERT_EQ(::symlink(dir_.File("elsewhere").c_str(), (main_folder_ + "/away").c_str()), 0);
  raw->Open("items", true);
  // The paths cover a step up, an absolute name, a link to a file, a linked folder, a step up
  // hidden behind a folder name, and an empty name. Each is tried for writing and for reading, and
  // the answer is the same for all.
  for (const std::string& path : {std::string("../outside.txt"), outside, std::string("link.txt"),
                                  std::string("away/out.txt"), std::string("sub/../../outside.txt"), std::string()}) {
    SCOPED_TRACE(path);
    for (uint16_t code : {REQUEST_EXPORTTABLE, REQUEST_IMPORTTABLE}) {
      ItemWriter w = Position(*raw);
      w.Append(DelimitedItems(path, columns).Buffer());
      EXPECT_EQ(RaisedCode([&] { raw->Send(code, w); }), KVDB_REMOTENOTAUTH);
    }
  }
  struct stat st {};
  // The code alone does not show that nothing was written before the refusal, so the two targets
  // outside are looked up on disk.
  EXPECT_NE(::stat(outside.c_str(), &st), 0);
  EXPECT_NE(::stat(dir_.File("elsewhere/out.txt").c_str(), &st), 0);
  raw->Close();
  ExpectSameTable("items");
}

// ---------------------------------------------------------------------------
// Rights

TEST_F(RemoteTablesTest, EachRequestChecksItsRight) {
  WriteBoth("items", ItemsStructure(), {{"1", "one", "a"}});
  TRemoteSession* bob = Client("bob", "bob-pw");  // reads main, nothing else
  const std::vector<FieldDescriptor> columns = {ItemsStructure().fields[0]};

  // A reader exports, and may not import.
  auto raw = OpenRaw(bob, "items", false);
  // The export creates a file in the server's folder, yet the right to read the table is enough
  // for it.
  ItemWriter w = Position(*raw);
  w.Append(DelimitedItems("bob.txt", columns).Buffer());
  raw->Send(REQUEST_EXPORTTABLE, w);
  EXPECT_FALSE(ReadFile(main_folder_ + "/bob.txt").empty());
  // The position is taken again because the export may have moved the cursor. The import names the
  // file that was just written, so a missing file can't be the cause of the refusal.
  w = Position(*raw);
  w.Append(DelimitedItems("bob.txt", columns).Buffer());
  EXPECT_EQ(RaisedCode([&] { raw->Send(REQUEST_IMPORTTABLE, w); }), KVDB_REMOTENOTAUTH);
  EXPECT_EQ(RaisedCode([&] { raw->Send(REQUEST_EMPTYTABLE, ItemWriter()); }), KVDB_REMOTENOTAUTH);
  // Saving a stream only reads; everything else on the open table changes it.
  ItemWriter save = Position(*raw);
  save.U8(0);
  save.U8(0);
  EXPECT_EQ(RaisedCode([&] { raw->Send(REQUEST_SAVETOSTREAM, save); }), 0);
  const IndexDescriptor by_v = test::MakeIndex({"ByV", {3}}, ItemsStructure().fields);
  // The requests are put together in full, with the items each of them takes, so that a refusal
  // speaks for the missing right and not for malformed items.
  std::vector<std::pair<uint16_t, ItemWriter>> changes;
  for (uint16_t code : {REQUEST_ADDPRIMARYINDEX, REQUEST_ADDSECONDARYINDEX}) {
    ItemWriter add = Position(*raw);
    WriteIndexDescriptorItem(add, by_v);
    add.U8(0);
    add.U8(0);
    changes.emplace_back(code, add);
  }
  ItemWriter drop = Position(*raw);
  drop.Text("ByName");
  changes.emplace_back(REQUEST_DELETEINDEX, drop);
  changes.emplace_back(REQUEST_DELETEALLINDEXES, Position(*raw));
  ItemWriter load = Position(*raw);
  load.I32(0);
  load.Bytes(nullptr, 0);
  load.U8(0);
  load.U8(0);
  load.U8(0);
  changes.emplace_back(REQUEST_LOADFROMSTREAM, load);
  ItemWriter copy;
  copy.Text("");
  copy.Text("copy");
  copy.U8(1);
  copy.U8(0);
  changes.emplace_back(REQUEST_COPYTABLE, copy);
  // All of them go through the one open cursor, so a refused request also has to leave it usable
  // for the next.
  for (const auto& [code, items] : changes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(RaisedCode([&] { raw->Send(code, items); }), KVDB_REMOTENOTAUTH);
  }
  raw->Close();

  TableStructure s = ItemsStructure();
  struct Case {
    const char* label;
    std::function<void()> run;
  };
  // Even a repair that only verifies is refused to a reader, although it would change nothing.
  const std::vector<Case> cases = {
      {"create", [&] { RemoteCursor(bob, "new")->CreateTable(s); }},
      {"alter", [&] { RemoteCursor(bob, "items")->AlterTable(s); }},
      {"repair", [&] { RemoteCursor(bob, "items")->RepairTable({.verify_only = true}); }},
      {"upgrade", [&] { RemoteCursor(bob, "items")->UpgradeTable(); }},
      {"optimize", [&] { RemoteCursor(bob, "items")->OptimizeTable(""); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(RaisedCode(k.run), KVDB_REMOTENOTAUTH);
  }
  auto raw_drop = std::make_unique<TRemoteTableCursor>(*bob, RemoteMain(bob)->RemoteHandle());
  ItemWriter name;
  name.Text("items");
  EXPECT_EQ(RaisedCode([&] { raw_drop->Send(REQUEST_DELETETABLE, name); }), KVDB_REMOTENOTAUTH);
  // Adds to the same writer, which already holds "items". A rename takes the old name and then the
  // new one, so the request now reads "items", "renamed".
  name.Text("renamed");
  EXPECT_EQ(RaisedCode([&] { raw_drop->Send(REQUEST_RENAMETABLE, name); }), KVDB_REMOTENOTAUTH);
  ExpectSameTable("items");
}

TEST_F(RemoteTablesTest, DeleteAndRenameByNameOnTheServer) {
  WriteBoth("items", ItemsStructure(), {{"1", "one", "a"}});
  WriteBoth("gone", ItemsStructure(), {});
  TRemoteSession* client = Client();
  Twins t{RemoteCursor(client, "items"), LocalCursor("items")};
  EXPECT_EQ(t.Both([](TDataCursor& c) { c.RenameTable("renamed"); }), 0);
  Twins gone{RemoteCursor(client, "gone"), LocalCursor("gone")};
  EXPECT_EQ(gone.Both([](TDataCursor& c) { c.DeleteTable(); }), 0);
  // Gone is gone, and the old name names nothing.
  EXPECT_NE(gone.Both([](TDataCursor& c) { c.DeleteTable(); }), 0);
  // The cursor still carries the name "items" after the rename, so this looks for a table that is
  // no longer there.
  EXPECT_NE(t.Both([](TDataCursor& c) { c.RenameTable("again"); }), 0);
  TDataDirectory* main = RemoteMain(client);
  EXPECT_FALSE(main->TableExists("items"));
  EXPECT_FALSE(main->TableExists("gone"));
  EXPECT_TRUE(main->TableExists("renamed"));
  ExpectSameTable("renamed");
  // A name with folders in it stays in the database's folder.
  auto raw = std::make_unique<TRemoteTableCursor>(*client, main->RemoteHandle());
  ItemWriter w;
  w.Text("renamed");
  w.Text("../escaped");
  // The code is dropped on purpose: the request may be refused, or the name may be cut down to one
  // inside the folder. The check below only demands that no data file appears one level up.
  RaisedCode([&] { raw->Send(REQUEST_RENAMETABLE, w); });
  struct stat st {};
  EXPECT_NE(::stat((dir_.path() + "/escaped" + GetEngine()->Settings().TableDataExtension).c_str(), &st), 0);
}

}  // namespace
}  // namespace kvdb

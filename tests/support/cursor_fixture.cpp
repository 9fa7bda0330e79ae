// Shared fixture of the cursor tests.
#include "tests/support/cursor_fixture.h"

#include <algorithm>
#include <cstdlib>

#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/storage/remote_session.h"

namespace kvdb::test {

// Turns short field and index shapes into table structures, and gives the cursor tests a folder to
// create tables in and open cursors on. Depending on the environment, the session reaches that
// folder directly or through a server started in the same process, and the same tests run both
// ways. A table is created with CreateTableFiles first, then opened with NewCursor or OpenCursor.
// The free functions move values between C++ types and the record buffers a cursor works on.
std::vector<FieldDescriptor> MakeFields(const std::vector<FieldShape>& shapes) {
  std::vector<FieldDescriptor> fields;
  uint32_t offset = kRecordHeaderSize;
  int16_t number = 1;
  for (const FieldShape& s : shapes) {
    FieldDescriptor f;
    f.number = number++;
    f.name = s.name;
    f.data_type = s.type;
    f.sub_type = s.sub_type;
    // Other types get size 0 here, while the physical size below is still worked out from the
    // shape's own size.
    f.size = (s.type == dtString || s.type == dtBytes || s.type == dtVarBytes) ? s.size : 0;
    f.decimals = s.type == dtBcd ? s.decimals : 0;
    f.physical_size = uint16_t(FieldPhysicalSize(s.type, s.sub_type, s.size));
    f.physical_decimals = f.decimals;
    // Offsets are stored in 16 bits, so the shapes must keep the record below 65536 bytes.
    f.offset = uint16_t(offset);
    f.required = s.required;
    f.char_case = s.char_case;
    f.default_value = s.default_value;
    f.min_value = s.min_value;
    f.max_value = s.max_value;
    f.blob_compression = s.blob_compression;
    // Each field takes one byte beyond its data, so after a field of 4 physical bytes the next
    // offset is 5 higher.
    offset += f.physical_size + 1u;
    fields.push_back(f);
  }
  return fields;
}

IndexDescriptor MakeIndex(const IndexShape& shape, const std::vector<FieldDescriptor>& fields) {
  IndexDescriptor d;
  d.name = shape.name;
  // An index without a name counts as unique whatever its shape says.
  d.unique = shape.unique || shape.name.empty();
  d.descending = shape.descending;
  d.case_insensitive = shape.case_insensitive;
  d.compression = shape.compression;
  d.field_count = uint8_t(shape.fields.size());
  uint32_t bytes = 0;
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    const int16_t n = shape.fields[i];
    d.fields[i] = n;
    // The list of directions may be shorter than the list of fields; the remaining fields keep the
    // descriptor's default.
    if (i < shape.field_descending.size()) d.field_descending[i] = shape.field_descending[i];
    if (n == kRecordIdFieldNumber) {
      bytes += 5;
    } else if (n == kRecordHashFieldNumber) {
      bytes += 17;
    } else {
      // Field numbers start at 1, and at() throws for one beyond the table's fields.
      const FieldDescriptor& f = fields.at(size_t(n - 1));
      bytes += IndexFieldBytes(f);
    }
  }
  // Keys of an index that is not unique are 4 bytes longer: one on the record id alone takes 5 + 4
  // = 9 bytes, against 5 when unique.
  if (!d.unique) bytes += 4;
  d.key_size = uint16_t(bytes);
  return d;
}

TableStructure MakeStructure(const std::vector<FieldShape>& fields, const IndexShape* primary,
                             const std::vector<IndexShape>& secondary, uint32_t index_page_size, uint32_t locale_id) {
  TableStructure s;
  s.locale_id = locale_id;
  s.index_page_size = index_page_size;
  // Fields come before the indexes, since MakeIndex looks up their sizes.
  s.fields = MakeFields(fields);
  // A null primary shape and one without fields both leave the table without a primary index
  // definition.
  if (primary && !primary->fields.empty()) s.primary_index = MakeIndex(*primary, s.fields);
  for (const IndexShape& i : secondary) s.secondary_indexes.push_back(MakeIndex(i, s.fields));
  return s;
}

bool RemoteCursors() {
  // Read once, at the first call, so every fixture in the process gets the same answer even if the
  // variable changes later.
  static const bool remote = [] {
    const char* v = std::getenv("KVDB_REMOTE_CURSORS");
    // Unset, empty and "0" mean direct access; any other value, even "false", turns the server on.
    return v != nullptr && *v != 0 && std::string(v) != "0";
  }();
  return remote;
}

CursorTest::CursorTest() : session_(std::make_unique<TDataSession>(GetEngine())) {
  if (!RemoteCursors()) {
    folder_ = session_->OpenDirectory("Test", dir_.path());
    return;
  }
  TDataEngine* engine = GetEngine();
  engine->SetServerMode(true);
  ServerStartParams params;
  params.server_name = "Cursor Tests";
  // Port 0 lets the system pick a free port, which is why the client asks the running server for
  // MainPort below.
  params.main_port = 0;
  params.admin_port = 0;
  params.config_file_name = server_dir_.File("server.scf");
  ServerLimits limits;
  limits.reattach_wait_ms = 50;
  server_ = std::make_unique<TDataServer>(*engine, params, limits);
  server_->StartServer();
  TConfiguration& c = server_->Configuration();
  bool invalid = false;
  // The user and the database are both registered before rights join them, and all of it before
  // the client session opens.
  c.AddUser("tester", "tester-pw", 100, false, "runs the cursor tests");
  c.AddDatabase("Test", "the test folder", dir_.path(), invalid);
  c.AddDatabaseUser("Test", "tester", TConfiguration::AllRights());
  // A second session on the same engine opens the folder directly, for CreateTableFiles.
  local_session_ = std::make_unique<TDataSession>(engine);
  local_folder_ = local_session_->OpenDirectory("Test", dir_.path());
  RemoteSettings settings;
  settings.port = server_->MainPort();
  settings.user = "tester";
  settings.password = "tester-pw";
  settings.timeout_seconds = 30;
  // Attached and opened before OpenDirectory, so that the folder is looked up on the server under
  // its registered name.
  TRemoteSession::Attach(*session_, settings)->Open();
  folder_ = session_->OpenDirectory("Test", "");
}

CursorTest::~CursorTest() {
  if (auto* r = session_ ? dynamic_cast<TRemoteSession*>(session_->Remote()) : nullptr) {
    // An exception leaving a destructor would end the whole test run, so a failed logout is
    // dropped.
    try {
      r->Logout();
    } catch (...) {
    }
  }
  // The client session goes first, while its server still exists.
  session_.reset();
  if (server_) {
    server_.reset();
    // The engine outlives the fixture, so server mode is switched off again for the next test,
    // once the server is gone.
    GetEngine()->SetServerMode(false);
  }
  local_session_.reset();
}

void CursorTest::CreateTableFiles(const std::string& name, const TableStructure& structure) {
  // Tables are written straight into the files; through a server, by a
  // local session on the same folder.
  TDataDirectory* folder = local_folder_ != nullptr ? local_folder_ : folder_;
  TDataTable* table = folder->CreateTable(name, structure.ToDefinition());
  // Closed again, so that the cursor under test opens the table itself.
  folder->CloseTable(table);
}

// The cursor is returned unopened, so a test can set more on it before calling OpenCursor.
std::unique_ptr<TDataCursor> CursorTest::NewCursor(const std::string& name, bool exclusive) {
  auto c = std::make_unique<TDataCursor>(folder_);
  c->SetTableName(name);
  c->SetExclusive(exclusive);
  return c;
}

std::unique_ptr<TDataCursor> CursorTest::OpenCursor(const std::string& name, bool exclusive) {
  auto c = NewCursor(name, exclusive);
  c->OpenCursor();
  return c;
}

void SetInt(TDataCursor& c, uint8_t* record, int32_t field, int32_t value) {
  uint8_t bytes[4];
  PutI32(bytes, value);
  c.SetFieldValue(field, record, false, false, bytes);
}

void SetText(TDataCursor& c, uint8_t* record, int32_t field, const std::string& value) {
  const FieldDescriptor& f = c.GetFieldDescriptor(field);
  // Text shorter than the field is padded with zeros, and longer text is cut to the field's
  // physical size.
  std::vector<uint8_t> bytes(f.physical_size, 0);
  std::memcpy(bytes.data(), value.data(), std::min<size_t>(value.size(), bytes.size()));
  c.SetFieldValue(field, record, false, false, bytes.data());
}

// A null data pointer is what marks the field as null.
void SetNull(TDataCursor& c, uint8_t* record, int32_t field) { c.SetFieldValue(field, record, false, false, nullptr); }

// Null comes back as 0, so only `is_null` tells it from a stored zero.
int32_t GetInt(TDataCursor& c, const uint8_t* record, int32_t field, bool* is_null) {
  uint8_t bytes[8] = {};
  bool null = false;
  c.GetFieldValue(field, record, null, bytes);
  if (is_null) *is_null = null;
  return null ? 0 : GetI32(bytes);
}

// Moves the cursor and lists values in its current order. Nulls show up as 0, and a status other
// than ok ends the list.
std::vector<int32_t> GetInts(TDataCursor& c, int32_t field, bool backward) {
  std::vector<int32_t> values;
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  if (backward) {
    c.SetToEnd();
    while (c.GetPriorRecord(r.data()) == kStatusOk) values.push_back(GetInt(c, r.data(), field));
  } else {
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == kStatusOk) values.push_back(GetInt(c, r.data(), field));
  }
  return values;
}

std::string GetText(TDataCursor& c, const uint8_t* record, int32_t field, bool* is_null) {
  const FieldDescriptor& f = c.GetFieldDescriptor(field);
  // The extra zero byte ends the string even when the text fills the whole field.
  std::vector<uint8_t> bytes(size_t(f.physical_size) + 1, 0);
  bool null = false;
  c.GetFieldValue(field, record, null, bytes.data());
  if (is_null) *is_null = null;
  if (null) return {};
  return std::string(reinterpret_cast<const char*>(bytes.data()));
}

// Adds 1 to the field once per round and returns how many rounds succeeded. `seek` has to place
// the cursor on the record and return its buffer, or an empty one if there is none. A failed round
// is reported and the loop goes on.
int MakePessimisticEdits(TDataCursor& c, int edits, int32_t field, const std::function<std::vector<uint8_t>()>& seek) {
  int done = 0;
  for (int i = 0; i < edits; ++i) {
    c.Refresh();
    std::vector<uint8_t> r = seek();
    if (r.empty()) {
      ADD_FAILURE() << "edit " << i << " found no record";
      continue;
    }
    const uint32_t code = RaisedCode([&] {
      ASSERT_EQ(c.GetCurRecord(nullptr, true), 0);
      // Read again after the call that passes true, so the increment builds on the record as it is
      // now, not on the copy from `seek`.
      ASSERT_EQ(c.GetCurRecord(r.data()), 0);
      SetInt(c, r.data(), field, GetInt(c, r.data(), field) + 1);
      c.ModifyRecord(r.data());
    });
    if (code == 0) {
      ++done;
    } else {
      ADD_FAILURE() << "edit " << i << " failed with " << code;
      // Drops the failed edit before the next round refreshes and seeks again.
      c.CancelRecord();
    }
  }
  return done;
}

}  // namespace kvdb::test

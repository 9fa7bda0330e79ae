// What every cursor test needs: a session on a fresh folder, table structures
// written from a short list of fields and indexes, and cursors opened on them.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_structure.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/open_table.h"
#include "tests/support/test_util.h"

namespace kvdb {
class TDataServer;
}

namespace kvdb::test {

struct FieldShape {
  std::string name;
  uint8_t type = dtInteger;
  uint16_t size = 0;  // strings, bytes and varbytes
  uint8_t sub_type = 0;
  uint8_t decimals = 0;
  bool required = false;
  std::string default_value;
  std::string min_value;
  std::string max_value;
  uint8_t char_case = 0;
  uint8_t blob_compression = 0;
};

struct IndexShape {
  std::string name;             // empty for the primary index
  std::vector<int16_t> fields;  // field numbers (1-based positions here)
  bool unique = false;
  bool descending = false;
  bool case_insensitive = false;
  std::vector<bool> field_descending;
  uint8_t compression = 0;
};

// Field descriptors with numbers 1..n, physical sizes and record offsets laid
// out as the engine lays them out.
std::vector<FieldDescriptor> MakeFields(const std::vector<FieldShape>& shapes);
// An index definition over `fields` with field count and key size filled in.
IndexDescriptor MakeIndex(const IndexShape& shape, const std::vector<FieldDescriptor>& fields);
// A structure: fields, an optional primary index (no fields: the default one)
// and secondary indexes.
TableStructure MakeStructure(const std::vector<FieldShape>& fields, const IndexShape* primary = nullptr,
                             const std::vector<IndexShape>& secondary = {}, uint32_t index_page_size = 4096,
                             uint32_t locale_id = 0);

// Whether the cursor tests run through a database server: set
// KVDB_REMOTE_CURSORS=1 and every CursorTest opens its folder through a
// server of the test process on 127.0.0.1 (port 0), so that the same tests
// check the remote cursors against the same expectations.
bool RemoteCursors();

// Skips a test that cannot run through a server, saying why.
#define KVDB_LOCAL_ONLY(why)                                  \
  do {                                                        \
    if (::kvdb::test::RemoteCursors()) GTEST_SKIP() << (why); \
  } while (0)

// A session with one database folder on a temporary directory (or "Memory").
// Remote: the session is a client of a server whose database "Test" is that
// directory; `local_folder_` is a local session's view of the same files.
class CursorTest : public ::testing::Test {
 protected:
  CursorTest();
  ~CursorTest() override;

  // Writes the table's files straight through the folder (no validation).
  void CreateTableFiles(const std::string& name, const TableStructure& structure);
  // A closed cursor named `name` on the folder.
  std::unique_ptr<TDataCursor> NewCursor(const std::string& name, bool exclusive = false);
  // An open cursor.
  std::unique_ptr<TDataCursor> OpenCursor(const std::string& name, bool exclusive = false);

  TempDir dir_;
  // The server and the local session of a remote run (declared before the
  // client session, so that they outlive it).
  TempDir server_dir_;
  std::unique_ptr<TDataSession> local_session_;
  std::unique_ptr<TDataServer> server_;
  TDataDirectory* local_folder_ = nullptr;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* folder_ = nullptr;
};

// Record buffer helpers by field position (1-based) of a cursor.
void SetInt(TDataCursor& c, uint8_t* record, int32_t field, int32_t value);
void SetText(TDataCursor& c, uint8_t* record, int32_t field, const std::string& value);
void SetNull(TDataCursor& c, uint8_t* record, int32_t field);
int32_t GetInt(TDataCursor& c, const uint8_t* record, int32_t field, bool* is_null = nullptr);
std::string GetText(TDataCursor& c, const uint8_t* record, int32_t field, bool* is_null = nullptr);
// The integer field of every record the cursor shows, in its current order
// from the first record (or `backward` from the last).
std::vector<int32_t> GetInts(TDataCursor& c, int32_t field, bool backward = false);
// Makes `edits` pessimistic edits, each adding one to the integer `field` of
// the record `seek` positions on and returns (an empty buffer fails the
// edit). Each starts from the record as it stands, as an edit a user begins
// now does, so only what happens after the lock may refuse it. Every refused
// edit is a test failure; returns how many went through.
int MakePessimisticEdits(TDataCursor& c, int edits, int32_t field, const std::function<std::vector<uint8_t>()>& seek);

}  // namespace kvdb::test

// Shared pieces of the fuzz targets that work on tables: a private folder for
// the files of one run, the tables of every kind the engine writes (the seed
// maker saves them, the targets load them), and the container that carries a
// table's three files in one fuzz input.
//
// Container: for the data and the index file a 32-bit little-endian length
// and that many bytes; everything after them is the BLOB file (none when
// empty). A length past the end takes what is there.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_structure.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace kvdb::fuzz {

// The password of the encrypted seed tables; every fuzz session knows it.
inline constexpr const char* kPassword = "fuzz";

// A folder made once per process under $TMPDIR (removed at exit).
const std::string& ScratchFolder();

// Writes `bytes` to `path` (replacing it); an empty `bytes` with `remove`
// deletes the file instead.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, bool remove_when_empty = false);
std::vector<uint8_t> ReadFile(const std::string& path);

struct TableFiles {
  std::vector<uint8_t> data, index, blobs;
};
std::vector<uint8_t> PackTable(const TableFiles& files);
TableFiles UnpackTable(const uint8_t* bytes, size_t size);

// A session (knowing kPassword) with one folder on `path`.
struct FuzzFolder {
  explicit FuzzFolder(const std::string& path);
  std::unique_ptr<TDataSession> session;
  TDataDirectory* folder = nullptr;
};

// The kinds of table the seeds cover: plain fields of every type with a
// unique and a descending case-insensitive index, BLOBs (compressed and not)
// with a full-text index, compressed keys in small pages, and an encrypted
// table.
enum class TableKind { kAllTypes, kBlobs, kCompressedKeys, kEncrypted };
constexpr TableKind kTableKinds[] = {TableKind::kAllTypes, TableKind::kBlobs, TableKind::kCompressedKeys,
                                     TableKind::kEncrypted};
const char* TableKindName(TableKind kind);
// The structure a table of `kind` is created with.
TableStructure StructureOf(TableKind kind);

// Creates table `name` of `kind` in the folder and fills it with `records`
// records (seeded, so every run makes the same table).
void MakeTable(TDataDirectory* folder, const std::string& name, TableKind kind, int records);

// Fills a record buffer of the cursor with values for every field (BLOBs are
// opened for writing and filled); `seed` picks the values.
void FillRecord(TDataCursor& cursor, uint8_t* record, uint64_t seed);

}  // namespace kvdb::fuzz

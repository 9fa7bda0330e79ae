// Shared table pieces of the fuzz targets (see fuzz_tables.h).
#include "tests/fuzz/common/fuzz_tables.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/cursor/table_structure.h"
#include "engine/storage/index_file.h"

namespace kvdb::fuzz {

namespace {

// Builds the tables, records and byte layouts that fuzz inputs are made from, inside a temporary
// folder removed at normal process exit. StructureOf turns a table kind into fields, then indexes
// over those fields; MakeTable creates a table from that structure and fills it through
// FillRecord. The contents depend just on the kind and the record count, because every random draw
// comes from a seed computed from the record number. PackTable and UnpackTable join and split a
// table's three files as one byte string. FuzzFolder registers the same password that encrypted
// structures carry, so a session can work with all kinds.
struct Scratch {
  std::string path;
  Scratch() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvfuzz.XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with its own
    // terminating zero. An unset or empty TMPDIR both fall back to /tmp.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) abort();
    path = name.data();
  }
  // Runs at normal exit, since the one instance is a function-local static; a crash or abort
  // leaves the folder behind. The error code overload keeps a failed removal from throwing out of
  // a destructor.
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The tables fill this by position, so the member order matters: {"Packed", dtBlob, 0, dstGraphic,
// 0, 6} skips size and decimals to set blob_compression to 6.
struct Shape {
  const char* name;
  uint8_t type;
  uint16_t size = 0;
  uint8_t sub_type = 0;
  uint8_t decimals = 0;
  uint8_t blob_compression = 0;
};

// Places the field at the running offset and moves that offset past it, so calls must follow field
// order. Each field takes one byte more than its physical size: a physical size of 4 moves the
// offset by 5.
FieldDescriptor MakeField(const Shape& s, int16_t number, uint32_t& offset) {
  FieldDescriptor f;
  f.number = number;
  f.name = s.name;
  f.data_type = s.type;
  f.sub_type = s.sub_type;
  f.size = (s.type == dtString || s.type == dtBytes || s.type == dtVarBytes) ? s.size : 0;
  f.decimals = s.type == dtBcd ? s.decimals : 0;
  f.physical_size = uint16_t(FieldPhysicalSize(s.type, s.sub_type, s.size));
  f.physical_decimals = f.decimals;
  f.offset = uint16_t(offset);
  f.blob_compression = s.blob_compression;
  offset += f.physical_size + 1u;
  return f;
}

// Field numbers count from 1, and fields.at throws when one is out of range. The one descending
// flag applies to every field of the key.
IndexDescriptor MakeIndex(const std::string& name, const std::vector<FieldDescriptor>& fields,
                          const std::vector<int16_t>& numbers, bool unique, bool descending, bool case_insensitive,
                          uint8_t compression) {
  IndexDescriptor d;
  d.name = name;
  d.unique = unique;
  d.descending = descending;
  d.case_insensitive = case_insensitive;
  d.compression = compression;
  d.field_count = uint8_t(numbers.size());
  uint32_t bytes = 0;
  for (size_t i = 0; i < numbers.size(); ++i) {
    d.fields[i] = numbers[i];
    d.field_descending[i] = descending;
    bytes += IndexFieldBytes(fields.at(size_t(numbers[i] - 1)));
  }
  // A key that may repeat is counted four bytes longer than the sum of its fields.
  if (!unique) bytes += 4;
  d.key_size = uint16_t(bytes);
  return d;
}

}  // namespace

TableStructure StructureOf(TableKind kind) {
  std::vector<Shape> shapes;
  TableStructure s;
  switch (kind) {
    case TableKind::kAllTypes:
    case TableKind::kEncrypted:
      shapes = {{"ID", dtInteger},
                {"Name", dtString, 12},
                {"Born", dtDate},
                {"Flag", dtBoolean},
                {"Small", dtSmallInt},
                {"Price", dtFloat},
                {"Amount", dtBcd, 0, 0, 2},
                {"Raw", dtBytes, 4},
                {"At", dtTime},
                {"Stamp", dtTimeStamp},
                {"Count", dtWord},
                {"Big", dtLargeInt},
                {"Var", dtVarBytes, 6},
                {"Auto", dtInteger, 0, dstAutoInc},
                {"Wide", dtString, 4, dstWideChar}};
      s.index_page_size = 1024;
      break;
    case TableKind::kBlobs:
      shapes = {{"ID", dtInteger},
                {"Title", dtString, 10},
                {"Notes", dtBlob, 0, dstMemo},
                {"Packed", dtBlob, 0, dstGraphic, 0, 6}};
      s.index_page_size = 1024;
      s.blob_block_size = 64;
      break;
    case TableKind::kCompressedKeys:
      shapes = {{"ID", dtInteger}, {"Code", dtString, 20}, {"Qty", dtSmallInt}};
      s.index_page_size = 1024;
      break;
  }
  // Offsets start behind the record header. Numbers follow the order of the shapes, so inserting a
  // shape in the middle shifts the field numbers used by the indexes below.
  uint32_t offset = kRecordHeaderSize;
  int16_t number = 1;
  for (const Shape& shape : shapes) s.fields.push_back(MakeField(shape, number++, offset));
  // Indexes come after the fields because MakeIndex reads the sizes from s.fields. In the first
  // case {2, 5} means Name and Small, and {10} means Stamp.
  switch (kind) {
    case TableKind::kAllTypes:
    case TableKind::kEncrypted:
      s.primary_index = MakeIndex("", s.fields, {1}, true, false, false, 0);
      s.secondary_indexes.push_back(MakeIndex("ByName", s.fields, {2, 5}, false, true, true, 0));
      s.secondary_indexes.push_back(MakeIndex("ByStamp", s.fields, {10}, false, false, false, 1));
      if (kind == TableKind::kEncrypted) {
        s.encrypted = true;
        s.password = kPassword;
      }
      break;
    case TableKind::kBlobs:
      s.secondary_indexes.push_back(MakeIndex("ByTitle", s.fields, {2}, false, false, false, 0));
      s.text_index = FullTextIndexDescriptor({2, 3});
      break;
    // The three indexes use compression values 1, 2 and 3, over one or two fields, so each value
    // is exercised in one table.
    case TableKind::kCompressedKeys:
      s.secondary_indexes.push_back(MakeIndex("Lead", s.fields, {2}, false, false, false, 1));
      s.secondary_indexes.push_back(MakeIndex("Trail", s.fields, {3, 2}, false, false, true, 2));
      s.secondary_indexes.push_back(MakeIndex("Both", s.fields, {2, 1}, true, false, false, 3));
      break;
  }
  return s;
}

// The folder is made on the first call and shared by the whole process; the reference stays valid
// until static objects are destroyed.
const std::string& ScratchFolder() {
  static Scratch scratch;
  return scratch.path;
}

// With remove_when_empty, empty bytes mean that the file must not exist; otherwise they produce a
// file of length zero.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, bool remove_when_empty) {
  if (bytes.empty() && remove_when_empty) {
    std::remove(path.c_str());
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Data and index each get a four-byte length in front; the blobs go last without one and run to
// the end. Parts of 3, 2 and 5 bytes pack into 4 + 3 + 4 + 2 + 5 = 18.
std::vector<uint8_t> PackTable(const TableFiles& files) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>* part : {&files.data, &files.index}) {
    uint8_t length[4];
    PutU32(length, uint32_t(part->size()));
    out.insert(out.end(), length, length + 4);
    out.insert(out.end(), part->begin(), part->end());
  }
  out.insert(out.end(), files.blobs.begin(), files.blobs.end());
  return out;
}

// Accepts any input, since a fuzzer may damage the lengths. Each length is cut to the bytes left,
// so at never passes size and size - at cannot wrap. Six bytes whose first length says 100 give
// two data bytes, an empty index and no blobs.
TableFiles UnpackTable(const uint8_t* bytes, size_t size) {
  TableFiles files;
  size_t at = 0;
  for (std::vector<uint8_t>* part : {&files.data, &files.index}) {
    uint32_t length = 0;
    if (size - at >= 4) length = GetU32(bytes + at);
    at += std::min<size_t>(4, size - at);
    const size_t take = std::min<size_t>(length, size - at);
    part->assign(bytes + at, bytes + at + take);
    at += take;
  }
  files.blobs.assign(bytes + at, bytes + size);
  return files;
}

FuzzFolder::FuzzFolder(const std::string& path) : session(std::make_unique<TDataSession>(GetEngine())) {
  session->AddPassword(kPassword);
  folder = session->OpenDirectory("Fuzz", path);
}

const char* TableKindName(TableKind kind) {
  switch (kind) {
    case TableKind::kAllTypes: return "all_types";
    case TableKind::kBlobs: return "blobs";
    case TableKind::kCompressedKeys: return "compressed_keys";
    case TableKind::kEncrypted: return "encrypted";
  }
  return "table";
}

// The same seed and field layout give the same record. Adding or removing a draw changes the
// values of all later fields.
void FillRecord(TDataCursor& c, uint8_t* record, uint64_t seed) {
  std::mt19937_64 rng(seed);
  c.InitRecord(record);
  for (uint32_t f = 1; f <= c.GetFieldCount(); ++f) {
    const FieldDescriptor& d = c.GetFieldDescriptor(int32_t(f));
    if (d.sub_type == dstAutoInc) continue;
    // Field 1 is never skipped, because it is the ID that unique indexes rely on.
    if (f > 1 && rng() % 6 == 0) continue;  // NULL
    // Starts as zeros for every field, so a short string is followed by zero bytes.
    uint8_t v[600] = {};
    switch (d.data_type) {
      case dtString:
        if (d.sub_type == dstWideChar) {
          // Letters go to the even bytes and the odd ones stay zero, one two-byte unit per
          // character, with at most d.size characters.
          for (int k = 0; k < 2 * int(rng() % (d.size + 1)); k += 2) v[k] = uint8_t('A' + rng() % 26);
        } else {
          for (size_t k = 0, n = 1 + rng() % d.size; k < n; ++k) v[k] = uint8_t('a' + rng() % 26);
        }
        break;
      case dtBlob: {
        std::vector<uint8_t> blob(rng() % 300);
        // Memo text is made of six-letter words with spaces between, which gives the full-text
        // index words to find. Other blobs hold runs of 16 equal bytes, which compress well.
        for (size_t k = 0; k < blob.size(); ++k)
          blob[k] = d.sub_type == dstMemo ? uint8_t(k % 7 == 6 ? ' ' : 'a' + rng() % 26) : uint8_t(k / 16);
        c.OpenBlob(int32_t(f), record, {.mode = TDataCursor::kBlobWrite});
        c.PutBlob(int32_t(f), record, false, uint32_t(blob.size()), blob.data(), 0);
        // The blob went into the record through the cursor, so SetFieldValue below must not run
        // for it.
        continue;
      }
      case dtDate: PutI32(v, int32_t(1 + rng() % 800000)); break;
      case dtBoolean: PutU16(v, uint16_t(rng() % 2)); break;
      case dtSmallInt: PutI16(v, int16_t(rng())); break;
      // The ID follows from the seed. MakeTable's step of 7919 shares no factor with 100000, so
      // its first 100000 records get different IDs; record 13 has seed 102948 and ID 2948.
      case dtInteger: PutI32(v, f == 1 ? int32_t(seed % 100000) : int32_t(rng())); break;
      // The cast to signed comes before the subtraction, so that it can go below zero. Eighths are
      // exact in binary, from -125000 to 124999.875.
      case dtFloat: PutF64(v, double(int64_t(rng() % 2000000) - 1000000) / 8.0); break;
      case dtBcd: continue;
      case dtBytes:
      case dtVarBytes:
        for (int k = 0; k < d.physical_size; ++k) v[k] = uint8_t(rng());
        // Written after the random bytes, because the length takes the first two of them. It is at
        // most physical_size - 2, the room that remains.
        if (d.data_type == dtVarBytes) PutU16(v, uint16_t(rng() % (d.physical_size - 1)));
        break;
      case dtTime: PutI32(v, int32_t(rng() % 86400000)); break;
      case dtTimeStamp: PutF64(v, double(uint64_t(rng() % 700000) * 86400000ull + rng() % 86400000)); break;
      case dtWord: PutU16(v, uint16_t(rng())); break;
      case dtLargeInt: PutI64(v, int64_t(rng())); break;
      default: continue;
    }
    c.SetFieldValue(int32_t(f), record, false, false, v);
  }
}

// The table is created through an exclusive cursor, then closed and opened again before records
// are added.
void MakeTable(TDataDirectory* folder, const std::string& name, TableKind kind, int records) {
  TDataCursor c(folder);
  c.SetTableName(name);
  c.SetExclusive(true);
  c.CreateTable(StructureOf(kind), true);
  c.CloseCursor();
  c.OpenCursor();
  std::vector<uint8_t> record = c.CreateRecordBuffer();
  for (int i = 0; i < records; ++i) {
    FillRecord(c, record.data(), uint64_t(i) * 7919 + 1);
    c.AppendRecord(record.data());
  }
  // A deleted slot, so that the chain of free records is not empty.
  if (records > 2) {
    c.SetToBegin();
    if (c.GetNextRecord(record.data()) == kStatusOk) c.DeleteRecord(record.data());
  }
  c.CloseCursor();
}

}  // namespace kvdb::fuzz

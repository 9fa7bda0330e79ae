// Writes the seed inputs of the table, stream, backup, index page and table
// definition fuzz targets into <folder>/<target>/: tables of every kind the
// engine writes, streams saved from them in each mode, archives at two
// compression levels, the pages of the tables' index files, and the create
// and alter items of the tables' structures. Run it from the fuzz build:
//   build/fuzz/tests/fuzz/fuzz_seed_maker tests/fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/table_definition_items.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_page.h"
#include "tests/fuzz/common/fuzz_tables.h"

namespace {

using namespace kvdb;
using namespace kvdb::fuzz;

void Save(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(folder);
  WriteFile(folder + "/" + name, bytes);
  std::printf("%s/%s: %zu bytes\n", folder.c_str(), name.c_str(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  const std::string work = ScratchFolder();
  FuzzFolder folder(work);

  for (TableKind kind : kTableKinds) {
    const std::string name = TableKindName(kind);
    MakeTable(folder.folder, name, kind, 5);
    fuzz::TableFiles files{ReadFile(work + "/" + name + ".dat"), ReadFile(work + "/" + name + ".idx"),
                           ReadFile(work + "/" + name + ".blb")};
    Save(out + "/table_files", name, PackTable(files));

    // Every index page of the table, behind the format byte the target reads.
    const uint32_t page_size = kind == TableKind::kEncrypted ? 0 : 1024;
    if (page_size != 0) {
      const size_t pages = (files.index.size() - kIndexDataOffset) / page_size;
      for (size_t p = 0; p < pages && p < 4; ++p) {
        std::vector<uint8_t> seed(5, 0);
        seed[0] = 0;  // 1024-byte pages
        const uint8_t* image = files.index.data() + kIndexDataOffset + p * page_size;
        // The page's own index gives the key format; the seeds only need a
        // plausible one, the fuzzer varies it.
        PutU16(seed.data() + 1, kind == TableKind::kCompressedKeys ? 21 : 5);
        seed[3] = 1;
        seed[4] = kind == TableKind::kCompressedKeys ? 3 : 0;
        seed.insert(seed.end(), image, image + page_size);
        Save(out + "/index_page", name + "_page" + std::to_string(p + 1), seed);
      }
    }
  }

  for (const char* name : {"all_types", "blobs"}) {
    TDataCursor c(folder.folder);
    c.SetTableName(name);
    c.SetExclusive(true);
    c.OpenCursor();
    for (uint8_t mode = 0; mode < 3; ++mode) {
      std::vector<uint8_t> stream;
      c.SaveToStream(stream, false, mode);
      stream.insert(stream.begin(), uint8_t((mode << 1) | (name[0] == 'b' ? 1 : 0)));
      Save(out + "/table_stream", std::string(name) + "_mode" + std::to_string(mode), stream);
    }
    c.CloseCursor();
  }

  for (uint8_t level : {0, 6}) {
    const std::string archive = work + "/seed.kvb";
    std::vector<std::string> tables =
        level == 0 ? std::vector<std::string>{"compressed_keys"} : std::vector<std::string>{"all_types", "blobs"};
    if (!folder.folder->Backup(archive, "seed", false, false, tables, level)) return 1;
    Save(out + "/backup_restore", "level" + std::to_string(level), ReadFile(archive));
  }

  // Behind the byte that picks create (0) or alter (1).
  for (TableKind kind : kTableKinds) {
    TableStructure s = StructureOf(kind);
    if (kind == TableKind::kBlobs) s.stop_words = std::vector<std::string>{"AND", "THE"};
    for (uint8_t alter : {0, 1}) {
      ItemWriter items;
      WriteTableDefinition(items, s, alter != 0, {.replace_or_no_backup = true, .progress_wanted = alter != 0});
      std::vector<uint8_t> seed{alter};
      seed.insert(seed.end(), items.Buffer().begin(), items.Buffer().end());
      Save(out + "/table_definition_items", std::string(TableKindName(kind)) + (alter ? "_alter" : "_create"), seed);
    }
  }
  return 0;
}

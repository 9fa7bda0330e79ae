// A table's definition as the items of a create or alter request, written by
// the client and read back by the server.
//
// The server reads them as it reads a file it did not write: the field and
// index counts are checked against the engine's limits before anything is
// taken from the payload, and the structure read is handed to the same
// validation as a local create (offsets assigned again, names, types, sizes
// and index fields checked), so a hostile client gets the engine's own errors.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "engine/core/wire_items.h"
#include "engine/cursor/table_structure.h"

namespace kvdb {

// The flags that travel inside the definition: create sends the replace flag,
// alter the no-backup flag and its two callback wishes.
struct TableDefinitionFlags {
  bool replace_or_no_backup = false;
  bool progress_wanted = false;
  bool data_loss_wanted = false;
};

// Full-text parameters: the stop-word count (-1: no list, the defaults), the
// words, then the space and include character sets as their member texts.
void WriteTextIndexParamItems(ItemWriter& out, const std::optional<std::vector<std::string>>& stop_words,
                              const CharSet& space_chars, const CharSet& include_chars);
void ReadTextIndexParamItems(ItemReader& in, std::optional<std::vector<std::string>>& stop_words, CharSet& space_chars,
                             CharSet& include_chars);

// Everything after the table name (and, for create, the table-kind byte).
void WriteTableDefinition(ItemWriter& out, const TableStructure& structure, bool alter,
                          const TableDefinitionFlags& flags);
// `table_name` names the table in the errors of the limit checks.
TableStructure ReadTableDefinition(ItemReader& in, bool alter, const std::string& table_name,
                                   TableDefinitionFlags& flags);

// One 768-byte descriptor item.
void WriteFieldDescriptorItem(ItemWriter& out, const FieldDescriptor& field);
FieldDescriptor ReadFieldDescriptorItem(ItemReader& in);
void WriteIndexDescriptorItem(ItemWriter& out, const IndexDescriptor& index);
IndexDescriptor ReadIndexDescriptorItem(ItemReader& in);

}  // namespace kvdb

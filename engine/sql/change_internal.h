// Helpers shared by the preparation and the runs of data changes,
// definitions and maintenance statements; nothing outside engine/sql uses them.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/cursor/table_structure.h"
#include "engine/sql/data_query.h"

namespace kvdb::change_internal {

// Index slots handed to the engine: 0 primary, 1..30 secondary, 31 full text.
constexpr size_t kIndexSlots = 32;
constexpr size_t kTextIndexSlot = 31;

// Opens the database of TargetTable and creates (unopened) ResultCursor on
// the table there; a server session checks the kind's right.
void OpenTargetTable(TDataQuery& q);

// UPDATE and DELETE: the join tree as a SELECT builds it, and the WHERE,
// scan and join conditions verified against the source tables.
void PrepareChangeSources(TDataQuery& q);
void VerifyChangeConditions(TDataQuery& q);

// The structure ALTER TABLE and CREATE INDEX read: every stored field and
// index descriptor of the open cursor's table, encoded, so that two reads
// compare byte for byte.
std::vector<uint8_t> EncodeTableStructure(TDataCursor& cursor);

// Builds FieldDescriptors and IndexDescriptors of ALTER TABLE from the
// open cursor's present structure (preparation, and again at execution
// when the table changed since).
void BuildAlterDescriptors(TDataQuery& q, TDataCursor& cursor);
// The index descriptor of CREATE INDEX against the open cursor's fields.
void BuildCreateIndexDescriptor(TDataQuery& q, TDataCursor& cursor);

// The structure the cursor's create and alter take, from the descriptor
// lists and the table options.
TableStructure StructureFromDescriptors(const TDataQuery& q, bool alter);

}  // namespace kvdb::change_internal

// Indexes and whole-table maintenance of a remote cursor.
#include "engine/core/engine_error.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/storage/remote_session.h"

namespace kvdb {

void TRemoteCursor::AddIndex(TDataCursor& cursor, bool primary, const IndexDescriptor& definition, bool progress_wanted,
                             bool data_loss_wanted) {
  Unavailable("AddIndex");
}

void TRemoteCursor::DeleteIndex(TDataCursor& cursor, std::string_view name) { Unavailable("DeleteIndex"); }

void TRemoteCursor::DeleteAllIndexes(TDataCursor& cursor) { Unavailable("DeleteAllIndexes"); }

void TRemoteCursor::CreateTable(TDataCursor& cursor, const TableStructure& structure, bool replace) {
  Unavailable("CreateTable");
}

void TRemoteCursor::DeleteTable(TDataCursor& cursor) { Unavailable("DeleteTable"); }

void TRemoteCursor::RenameTable(TDataCursor& cursor, std::string_view new_name) { Unavailable("RenameTable"); }

void TRemoteCursor::EmptyTable(TDataCursor& cursor) { Unavailable("EmptyTable"); }

void TRemoteCursor::CopyTable(TDataCursor& cursor, std::string_view database, std::string_view new_name,
                              bool progress_wanted, bool copy_indexes) {
  Unavailable("CopyTable");
}

int32_t TRemoteCursor::OptimizeTable(TDataCursor& cursor, std::string_view index_name, bool no_backup,
                                     bool progress_wanted) {
  Unavailable("OptimizeTable");
}

void TRemoteCursor::AlterTable(TDataCursor& cursor, const TableStructure& structure, bool no_backup,
                               bool progress_wanted, bool data_loss_wanted) {
  Unavailable("AlterTable");
}

uint32_t TRemoteCursor::ImportTable(TDataCursor& cursor, std::string_view file_name, char delimiter,
                                    bool progress_wanted, bool read_headers, char decimal_separator,
                                    std::string_view time_format, std::string_view date_format,
                                    const std::vector<FieldDescriptor>& fields) {
  Unavailable("ImportTable");
}

uint32_t TRemoteCursor::ExportTable(TDataCursor& cursor, std::string_view file_name, char delimiter,
                                    bool progress_wanted, bool write_headers, char decimal_separator,
                                    std::string_view time_format, std::string_view date_format,
                                    const std::vector<FieldDescriptor>& fields) {
  Unavailable("ExportTable");
}

void TRemoteCursor::GetTextIndexParams(TDataCursor& cursor, std::vector<std::string>& stop_words,
                                       std::string& space_chars, std::string& include_chars) {
  Unavailable("GetTextIndexParams");
}

void TRemoteCursor::SaveToStream(TDataCursor& cursor, std::vector<uint8_t>& stream, bool progress_wanted,
                                 uint8_t mode) {
  Unavailable("SaveToStream");
}

void TRemoteCursor::LoadFromStream(TDataCursor& cursor, const uint8_t* stream, size_t size, bool load_error_handler_set,
                                   bool progress_wanted, uint8_t mode) {
  Unavailable("LoadFromStream");
}

bool TRemoteCursor::RepairTable(TDataCursor& cursor, bool verify_only, bool owner_stamping, bool rebuild_indexes,
                                bool log_wanted, bool steps_wanted) {
  Unavailable("RepairTable");
}

void TRemoteCursor::UpgradeTable(TDataCursor& cursor, uint8_t flag1, uint8_t flag2) { Unavailable("UpgradeTable"); }

}  // namespace kvdb

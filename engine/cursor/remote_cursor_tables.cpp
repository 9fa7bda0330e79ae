// Indexes and whole-table maintenance of a remote cursor.
//
// The server runs each operation on its own cursor; the requests that name a
// table need only the server cursor's handle (a closed cursor), the others
// send the position the client stands on and read the cursor's state back.
// The callbacks a request asks for (progress, steps, log lines, the data-loss
// and load-error questions) reach this cursor's handlers while it runs.
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/cursor/table_definition_items.h"
#include "engine/storage/index_file.h"
#include "engine/storage/open_table.h"
#include "engine/storage/remote_session.h"

namespace kvdb {

namespace {

constexpr uint64_t kStreamModeVersion = 41700;
constexpr uint64_t kIndexDataLossVersion = 42500;
constexpr size_t kIndexHeaderBytes = 512;

void AddDelimitedTextItems(ItemWriter& w, std::string_view file_name, char delimiter, bool progress_wanted,
                           bool headers, char decimal_separator, std::string_view time_format,
                           std::string_view date_format, const std::vector<FieldDescriptor>& fields) {
  if (fields.size() > kMaxFieldCount) RaiseError(KVDB_FLDLIMIT);
  w.Text(file_name);
  w.U8(uint8_t(delimiter));
  w.U16(uint16_t(fields.size()));
  for (const FieldDescriptor& f : fields) WriteFieldDescriptorItem(w, f);
  w.Text(date_format);
  w.Text(time_format);
  w.U8(uint8_t(decimal_separator));
  w.U8(headers ? 1 : 0);
  w.U8(progress_wanted ? 1 : 0);
}

// A local operation reports progress whenever the cursor has a handler; the
// server is asked for the notices under the same rule.
bool ProgressWanted(const TDataCursor& cursor, bool asked) { return asked || cursor.HasProgressCallback(); }

}  // namespace

// ---- indexes ----

void TRemoteCursor::ReadIndexDefinitions(TDataCursor& cursor, ItemReader& in) {
  TDataTable* t = cursor.GetTable();
  uint8_t header[kIndexHeaderBytes];
  in.Fixed(header, sizeof header);
  t->IndexFile()->SetRemoteHeader(header, sizeof header);
  const uint32_t secondary = t->GetIndexCount();
  const uint8_t empty[kIndexDescriptorSize] = {};
  for (uint32_t n = 0; n < kIndexSlotCount - 1; ++n) {
    if (n <= secondary) {
      const std::string_view item = in.Item();
      t->IndexFile()->SetRemoteDescriptor(n, reinterpret_cast<const uint8_t*>(item.data()), item.size());
    } else {
      t->IndexFile()->SetRemoteDescriptor(n, empty, sizeof empty);
    }
  }
  const std::string_view text = in.Item();
  t->IndexFile()->SetRemoteDescriptor(kIndexSlotCount - 1, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void TRemoteCursor::AddIndex(TDataCursor& cursor, bool primary, const IndexDescriptor& definition,
                             bool delete_duplicates, bool progress_wanted, bool data_loss_wanted) {
  // A local cursor asks its data-loss handler whenever it has one, and
  // without one never deletes a duplicate it was not told to: the server
  // is asked to do exactly that (the duplicates byte follows the items a
  // server of the older form reads).
  (void)data_loss_wanted;
  const bool ask = cursor.HasDataLostCallback();
  ItemWriter w;
  AddPosition(cursor, w);
  WriteIndexDescriptorItem(w, definition);
  w.U8(ProgressWanted(cursor, progress_wanted) ? 1 : 0);
  if (client_.ServerVersion() >= kIndexDataLossVersion) {
    w.U8(ask ? 1 : 0);
    w.U8(delete_duplicates ? 1 : 0);
  }
  const std::vector<uint8_t> reply = Request(cursor, primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX, w);
  ItemReader in(reply);
  ReadState(cursor, in);
  TDataTable* t = cursor.GetTable();
  if (t == nullptr) return;
  // What the server's table holds now; a server that does not send it
  // built the index, or answered with an error.
  if (!in.AtEnd()) {
    ReadIndexDefinitions(cursor, in);
  } else if (primary) {
    t->SetPrimaryIndex(definition);
  } else {
    t->AddSecondaryIndex(definition);
  }
  cursor.InvalidateIndexSetups();
  // The server went back to the index it stood on, when that still exists.
  const uint8_t now = cursor.CurrentIndexNumber();
  cursor.SelectIndex(now == kPhysicalOrder || now <= t->GetIndexCount() ? now : kPrimaryIndex);
}

void TRemoteCursor::RemoveIndexes(TDataCursor& cursor, uint16_t code, std::string_view name) {
  ItemWriter w;
  AddPosition(cursor, w);
  if (code == REQUEST_DELETEINDEX) w.Text(name);
  const std::vector<uint8_t> reply = Request(cursor, code, w);
  ItemReader in(reply);
  ReadState(cursor, in);
  TDataTable* t = cursor.GetTable();
  if (t == nullptr) return;
  if (!in.AtEnd()) {
    ReadIndexDefinitions(cursor, in);
  } else if (code == REQUEST_DELETEINDEX) {
    for (uint32_t n = 0; n <= t->GetIndexCount() && n < kIndexSlotCount - 1; ++n)
      if (SameTextIgnoringCase(t->GetIndexDescriptor(n).name, name)) {
        t->DeleteIndex(n, true);
        break;
      }
  } else {
    for (uint32_t n = t->GetIndexCount() + 1; n-- > 0;) t->DeleteIndex(n, true);
  }
  // The server cleared its range and stands on the primary index, and the
  // state read says where: the client follows without asking again (a request
  // now would carry a bookmark of the index that went).
  cursor.SelectLocalIndex(kPrimaryIndex);
  cursor.InvalidateIndexSetups();
}

void TRemoteCursor::DeleteIndex(TDataCursor& cursor, std::string_view name) {
  RemoveIndexes(cursor, REQUEST_DELETEINDEX, name);
}

void TRemoteCursor::DeleteAllIndexes(TDataCursor& cursor) { RemoveIndexes(cursor, REQUEST_DELETEALLINDEXES, {}); }

// ---- tables by name ----

void TRemoteCursor::CreateTable(TDataCursor& cursor, const TableStructure& structure, bool replace) {
  ItemWriter w;
  w.Text(cursor.GetTableName());
  w.U8(cursor.TemporaryFiles() ? 1 : 0);
  TableDefinitionFlags flags;
  flags.replace_or_no_backup = replace;
  WriteTableDefinition(w, structure, false, flags);
  Request(cursor, REQUEST_CREATETABLE, w);
}

void TRemoteCursor::AlterTable(TDataCursor& cursor, const TableStructure& structure, bool no_backup,
                               bool progress_wanted, bool data_loss_wanted) {
  ItemWriter w;
  w.Text(cursor.GetTableName());
  TableDefinitionFlags flags;
  flags.replace_or_no_backup = no_backup;
  flags.progress_wanted = ProgressWanted(cursor, progress_wanted);
  // As locally, a value is lost only when a handler is there to agree, and
  // a handler that is there is asked.
  (void)data_loss_wanted;
  flags.data_loss_wanted = cursor.HasDataLostCallback();
  WriteTableDefinition(w, structure, true, flags);
  Request(cursor, REQUEST_ALTERTABLE, w);
}

void TRemoteCursor::DeleteTable(TDataCursor& cursor) {
  ItemWriter w;
  w.Text(cursor.GetTableName());
  Request(cursor, REQUEST_DELETETABLE, w);
}

void TRemoteCursor::RenameTable(TDataCursor& cursor, std::string_view new_name) {
  ItemWriter w;
  w.Text(cursor.GetTableName());
  w.Text(new_name);
  Request(cursor, REQUEST_RENAMETABLE, w);
}

int32_t TRemoteCursor::OptimizeTable(TDataCursor& cursor, std::string_view index_name, bool no_backup,
                                     bool progress_wanted) {
  ItemWriter w;
  w.Text(cursor.GetTableName());
  w.Text(index_name);
  w.U8(no_backup ? 1 : 0);
  w.U8(ProgressWanted(cursor, progress_wanted) ? 1 : 0);
  const std::vector<uint8_t> reply = Request(cursor, REQUEST_OPTIMIZETABLE, w);
  // Servers that do not send the count leave the reply empty.
  ItemReader in(reply);
  return in.AtEnd() ? 0 : in.I32();
}

bool TRemoteCursor::RepairTable(TDataCursor& cursor, bool verify_only, bool owner_stamping, bool rebuild_indexes,
                                bool log_wanted, bool steps_wanted) {
  ItemWriter w;
  w.Text(cursor.GetTableName());
  w.U8(verify_only ? 1 : 0);
  w.U8(owner_stamping ? 1 : 0);
  w.U8(steps_wanted ? 1 : 0);
  w.U8(log_wanted ? 1 : 0);
  w.U8(rebuild_indexes ? 1 : 0);
  const std::vector<uint8_t> reply = Request(cursor, REQUEST_REPAIRTABLE, w);
  ItemReader in(reply);
  return in.U8() != 0;
}

void TRemoteCursor::UpgradeTable(TDataCursor& cursor, uint8_t flag1, uint8_t flag2) {
  // The server's upgrade runs its own repair (its two flags stay 0); what
  // travels is whether the steps and the log are wanted, and a remote
  // upgrade always wants both, for the cursor's handlers.
  (void)flag1;
  (void)flag2;
  ItemWriter w;
  w.Text(cursor.GetTableName());
  w.U8(1);
  w.U8(1);
  Request(cursor, REQUEST_UPGRADETABLE, w);
}

// ---- an open cursor's table ----

void TRemoteCursor::EmptyTable(TDataCursor& cursor) {
  const std::vector<uint8_t> reply = Request(cursor, REQUEST_EMPTYTABLE, ItemWriter());
  ItemReader in(reply);
  ReadState(cursor, in);
}

void TRemoteCursor::CopyTable(TDataCursor& cursor, std::string_view database, std::string_view new_name,
                              bool progress_wanted, bool copy_indexes) {
  ItemWriter w;
  w.Text(database);
  w.Text(new_name);
  w.U8(copy_indexes ? 1 : 0);
  w.U8(ProgressWanted(cursor, progress_wanted) ? 1 : 0);
  const std::vector<uint8_t> reply = Request(cursor, REQUEST_COPYTABLE, w);
  ItemReader in(reply);
  ReadState(cursor, in);
}

uint32_t TRemoteCursor::ImportTable(TDataCursor& cursor, std::string_view file_name, char delimiter,
                                    bool progress_wanted, bool read_headers, char decimal_separator,
                                    std::string_view time_format, std::string_view date_format,
                                    const std::vector<FieldDescriptor>& fields) {
  ItemWriter w;
  AddPosition(cursor, w);
  AddDelimitedTextItems(w, file_name, delimiter, ProgressWanted(cursor, progress_wanted), read_headers,
                        decimal_separator, time_format, date_format, fields);
  std::vector<uint8_t> reply;
  try {
    reply = Request(cursor, REQUEST_IMPORTTABLE, w);
  } catch (const EKVDBEngineError&) {
    // The lines before a bad one stay imported: the counts follow them.
    try {
      Refresh(cursor);
    } catch (const EKVDBEngineError&) {
    }
    throw;
  }
  ItemReader in(reply);
  ReadState(cursor, in);
  return in.AtEnd() ? 0 : in.U32();  // older servers send no count
}

uint32_t TRemoteCursor::ExportTable(TDataCursor& cursor, std::string_view file_name, char delimiter,
                                    bool progress_wanted, bool write_headers, char decimal_separator,
                                    std::string_view time_format, std::string_view date_format,
                                    const std::vector<FieldDescriptor>& fields) {
  ItemWriter w;
  AddPosition(cursor, w);
  AddDelimitedTextItems(w, file_name, delimiter, ProgressWanted(cursor, progress_wanted), write_headers,
                        decimal_separator, time_format, date_format, fields);
  const std::vector<uint8_t> reply = Request(cursor, REQUEST_EXPORTTABLE, w);
  ItemReader in(reply);
  ReadState(cursor, in);
  return in.AtEnd() ? 0 : in.U32();
}

void TRemoteCursor::GetTextIndexParams(TDataCursor& cursor, std::vector<std::string>& stop_words,
                                       std::string& space_chars, std::string& include_chars) {
  const std::vector<uint8_t> reply = Request(cursor, REQUEST_TEXTINDEXPARAMS, ItemWriter());
  ItemReader in(reply);
  stop_words = in.Names();
  space_chars = in.Text();
  include_chars = in.Text();
}

void TRemoteCursor::SaveToStream(TDataCursor& cursor, std::vector<uint8_t>& stream, bool progress_wanted,
                                 uint8_t mode) {
  ItemWriter w;
  AddPosition(cursor, w);
  if (client_.ServerVersion() >= kStreamModeVersion) w.U8(mode);
  w.U8(ProgressWanted(cursor, progress_wanted) ? 1 : 0);
  const std::vector<uint8_t> reply = Request(cursor, REQUEST_SAVETOSTREAM, w);
  ItemReader in(reply);
  const int32_t length = in.I32();
  const std::string_view bytes = in.Item();
  if (length < 0 || size_t(length) != bytes.size()) RaiseError(KVDB_UNCOMPRESS);
  stream.assign(bytes.begin(), bytes.end());
  ReadState(cursor, in);
}

void TRemoteCursor::LoadFromStream(TDataCursor& cursor, const uint8_t* stream, size_t size, bool load_error_handler_set,
                                   bool progress_wanted, uint8_t mode) {
  if (size > size_t(INT32_MAX)) RaiseError(KVDB_UNCOMPRESS);
  ItemWriter w;
  AddPosition(cursor, w);
  w.I32(int32_t(size));
  w.Bytes(stream, size);
  const bool new_server = client_.ServerVersion() >= kStreamModeVersion;
  if (new_server) w.U8(mode);
  w.U8(ProgressWanted(cursor, progress_wanted) ? 1 : 0);
  if (new_server) w.U8(load_error_handler_set ? 1 : 0);
  const std::vector<uint8_t> reply = Request(cursor, REQUEST_LOADFROMSTREAM, w);
  ItemReader in(reply);
  ReadState(cursor, in);
}

}  // namespace kvdb

// The table maintenance requests of the main port: create and alter with
// whole table definitions, repair, upgrade, empty, delete, rename, optimize,
// copy, delimited text in and out, streams, index additions and removals,
// and the full-text parameters.
//
// Each runs the cursor's own operation on the server's cursor. The callbacks
// a request asks for (progress, steps, log lines, the data-loss question, the
// load-error question) are installed on the cursor for that request only and
// removed when it ends, whatever happens: a callback left behind would call a
// connection that may no longer serve the session.
//
// What a client names on the server's machine (the file of an import or an
// export) is confined to the database's folder, like a backup archive.
#include <algorithm>
#include <cstring>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_definition_items.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

constexpr int64_t kStreamModeVersion = 41700;
constexpr int64_t kLoadRetryVersion = 41900;
constexpr int64_t kIndexDataLossVersion = 42500;
constexpr uint8_t kLoadModeChangeSet = 2;

// Removes every callback of one request from the cursor as the request ends.
struct RequestCallbacks {
  TDataCursor& cursor;
  ~RequestCallbacks() {
    cursor.SetProgressCallback(nullptr);
    cursor.SetSteppedProgressCallback(nullptr);
    cursor.SetLogCallback(nullptr);
    cursor.SetDataLostCallback(nullptr);
    cursor.SetLoadErrorCallback(nullptr);
  }
};

}  // namespace

bool TServerThread::IsTableRequest(uint16_t code) {
  switch (code) {
    case REQUEST_CREATETABLE:
    case REQUEST_ALTERTABLE:
    case REQUEST_REPAIRTABLE:
    case REQUEST_UPGRADETABLE:
    case REQUEST_EMPTYTABLE:
    case REQUEST_DELETETABLE:
    case REQUEST_RENAMETABLE:
    case REQUEST_OPTIMIZETABLE:
    case REQUEST_COPYTABLE:
    case REQUEST_IMPORTTABLE:
    case REQUEST_EXPORTTABLE:
    case REQUEST_LOADFROMSTREAM:
    case REQUEST_SAVETOSTREAM:
    case REQUEST_ADDPRIMARYINDEX:
    case REQUEST_ADDSECONDARYINDEX:
    case REQUEST_DELETEINDEX:
    case REQUEST_DELETEALLINDEXES:
    case REQUEST_TEXTINDEXPARAMS: return true;
    default: return false;
  }
}

namespace {

// A cursor that must name a table and be open: the operations on the
// records a client sees.
void RequireOpen(TDataCursor& c) {
  if (!c.IsOpen()) RaiseError(KVDB_NEEDEXCLACCESS, {.table = c.GetDisplayTableName()});
}

// Delimited text items after the position: file, delimiter, columns, formats.
struct DelimitedTextRequest {
  std::string file;
  char delimiter = ',';
  std::vector<FieldDescriptor> fields;
  std::string date_format;
  std::string time_format;
  char decimal_separator = '.';
  bool headers = false;
  bool progress = false;
};

DelimitedTextRequest ReadDelimitedText(ItemReader& in) {
  DelimitedTextRequest d;
  d.file = in.Text();
  d.delimiter = char(in.U8());
  const uint16_t count = in.U16();
  if (count > kMaxFieldCount) RaiseError(KVDB_FLDLIMIT);
  d.fields.reserve(count);
  for (uint16_t i = 0; i < count; ++i) d.fields.push_back(ReadFieldDescriptorItem(in));
  d.date_format = in.Text();
  d.time_format = in.Text();
  d.decimal_separator = char(in.U8());
  d.headers = in.U8() != 0;
  d.progress = in.U8() != 0;
  return d;
}

// The table's index definitions after an index was added or removed: the
// index header and the descriptors of the primary index, the secondary
// ones and the full-text one. They follow the cursor state, so a client
// that reads only the state stops before them; one that reads them knows
// whether the index was really built (a data-loss answer may undo it).
void WriteIndexDefinitions(TDataCursor& c, ItemWriter& out) {
  TDataTable* t = c.GetTable();
  uint8_t header[512] = {};
  t->GetIndexHeader(header);
  out.Bytes(header, sizeof header);
  const uint32_t secondary = std::min<uint32_t>(t->GetIndexCount(), kMaxSecondaryIndexes);
  for (uint32_t n = 0; n <= secondary; ++n) WriteIndexDescriptorItem(out, t->GetIndexDescriptor(n));
  WriteIndexDescriptorItem(out, t->GetIndexDescriptor(kIndexSlotCount - 1));
}

}  // namespace

void TServerThread::HandleTableRequest(uint16_t code, ItemReader& in, ReplyMessage& reply) {
  if (session_->EngineSession() == nullptr) {
    InvalidRequest(reply);
    return;
  }
  reply.code = 0;
  reply.items.Clear();
  ItemWriter& out = reply.items;

  ServerCursor& sc = CursorOf(in.U32());
  SessionDatabase& db = DatabaseOf(sc.database);
  TDataCursor& c = *sc.cursor;
  RequestCallbacks callbacks{c};
  // The requests that name a table work on a closed cursor, alone.
  auto name_table = [&](const std::string& name) {
    c.SetTableName(name);
    c.SetExclusive(true);
    c.SetReadOnly(false);
  };

  switch (code) {
    case REQUEST_CREATETABLE: {
      CheckRight(db, kRightCreate);
      const std::string name = in.Text();
      const bool temporary = in.U8() != 0;
      TableDefinitionFlags flags;
      const TableStructure s = ReadTableDefinition(in, false, name, flags);
      name_table(name);
      c.SetTemporaryFiles(temporary);
      c.CreateTable(s, flags.replace_or_no_backup);
      return;
    }
    case REQUEST_ALTERTABLE: {
      CheckRight(db, kRightAlter);
      const std::string name = in.Text();
      TableDefinitionFlags flags;
      const TableStructure s = ReadTableDefinition(in, true, name, flags);
      name_table(name);
      InstallCursorCallbacks(c, {.progress = flags.progress_wanted, .data_loss = flags.data_loss_wanted});
      c.AlterTable(s, {.no_backup = flags.replace_or_no_backup,
                       .progress_wanted = flags.progress_wanted,
                       .data_loss_wanted = flags.data_loss_wanted});
      return;
    }
    case REQUEST_REPAIRTABLE: {
      CheckRight(db, kRightMaintain);
      const std::string name = in.Text();
      const bool verify_only = in.U8() != 0;
      const bool owner_stamping = in.U8() != 0;
      const bool steps = in.U8() != 0;
      const bool log = in.U8() != 0;
      const bool rebuild_indexes = in.U8() != 0;
      name_table(name);
      InstallCursorCallbacks(c, {.steps = steps, .log = log});
      out.U8(c.RepairTable({.verify_only = verify_only,
                            .owner_stamping = owner_stamping,
                            .rebuild_indexes = rebuild_indexes,
                            .log_wanted = log,
                            .steps_wanted = steps})
                 ? 1
                 : 0);
      return;
    }
    case REQUEST_UPGRADETABLE: {
      CheckRight(db, kRightMaintain);
      const std::string name = in.Text();
      const bool steps = in.U8() != 0;
      const bool log = in.U8() != 0;
      name_table(name);
      InstallCursorCallbacks(c, {.steps = steps, .log = log});
      c.UpgradeTable(0, 0);
      return;
    }
    case REQUEST_DELETETABLE: {
      CheckRight(db, kRightDrop);
      name_table(in.Text());
      c.DeleteTable();
      return;
    }
    case REQUEST_RENAMETABLE: {
      CheckRight(db, kRightRename);
      const std::string name = in.Text();
      const std::string new_name = in.Text();
      name_table(name);
      c.RenameTable(new_name);
      return;
    }
    case REQUEST_OPTIMIZETABLE: {
      CheckRight(db, kRightMaintain);
      const std::string name = in.Text();
      const std::string index_name = in.Text();
      const bool no_backup = in.U8() != 0;
      const bool progress = in.U8() != 0;
      name_table(name);
      InstallCursorCallbacks(c, {.progress = progress});
      // The count of records rewritten (plus one) follows, for clients that
      // read it; others stop before it.
      out.I32(c.OptimizeTable(index_name, no_backup, progress));
      return;
    }
    case REQUEST_EMPTYTABLE: {
      CheckRight(db, kRightDelete);
      RequireOpen(c);
      c.EmptyTable();
      WriteCursorState(c, out);
      return;
    }
    case REQUEST_COPYTABLE: {
      CheckRight(db, kRightCreate);
      const std::string database = in.Text();
      const std::string new_name = in.Text();
      const bool copy_indexes = in.U8() != 0;
      const bool progress = in.U8() != 0;
      RequireOpen(c);
      InstallCursorCallbacks(c, {.progress = progress});
      c.CopyTable(database, new_name, progress, copy_indexes);
      WriteCursorState(c, out);
      return;
    }
    case REQUEST_IMPORTTABLE:
    case REQUEST_EXPORTTABLE: {
      const bool import = code == REQUEST_IMPORTTABLE;
      CheckRight(db, import ? kRightInsert : kRightRead);
      // As locally: delimited text needs the table open, not held alone.
      if (!c.IsOpen()) RaiseError(KVDB_TABLEOPEN, {.table = c.GetDisplayTableName()});
      ReadPosition(c, in);
      const DelimitedTextRequest d = ReadDelimitedText(in);
      // A file on the server's machine: inside the database's folder only.
      const std::string path = ArchivePath(db, d.file);
      InstallCursorCallbacks(c, {.progress = d.progress});
      const uint32_t lines = import ? c.ImportTable(path, d.delimiter, d.progress, d.headers, d.decimal_separator,
                                                    d.time_format, d.date_format, d.fields)
                                    : c.ExportTable(path, d.delimiter, d.progress, d.headers, d.decimal_separator,
                                                    d.time_format, d.date_format, d.fields);
      WriteCursorState(c, out);
      // The count of records read or written follows, for clients that read
      // it; others stop before it.
      out.U32(lines);
      return;
    }
    case REQUEST_LOADFROMSTREAM: {
      CheckRight(db, kRightInsert);
      RequireOpen(c);
      ReadPosition(c, in);
      const int32_t length = in.I32();
      const std::string_view stream = in.Item();
      if (length < 0 || size_t(length) != stream.size()) RaiseError(KVDB_UNCOMPRESS);
      const bool new_client = client_version_ >= kStreamModeVersion;
      const uint8_t mode = new_client ? in.U8() : 0;
      const bool progress = in.U8() != 0;
      const bool load_errors = new_client ? in.U8() != 0 : false;
      const bool ask_load_errors = load_errors && mode == kLoadModeChangeSet;
      InstallCursorCallbacks(c, {.progress = progress, .load_error = ask_load_errors});
      c.LoadFromStream(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), ask_load_errors, progress, mode);
      WriteCursorState(c, out);
      return;
    }
    case REQUEST_SAVETOSTREAM: {
      CheckRight(db, kRightRead);
      RequireOpen(c);
      ReadPosition(c, in);
      const uint8_t mode = client_version_ >= kStreamModeVersion ? in.U8() : 0;
      const bool progress = in.U8() != 0;
      InstallCursorCallbacks(c, {.progress = progress});
      std::vector<uint8_t> stream;
      c.SaveToStream(stream, progress, mode);
      out.I32(int32_t(stream.size()));
      out.Bytes(stream.data(), stream.size());
      WriteCursorState(c, out);
      return;
    }
    case REQUEST_ADDPRIMARYINDEX:
    case REQUEST_ADDSECONDARYINDEX: {
      CheckRight(db, kRightCreate);
      RequireOpen(c);
      ReadPosition(c, in);
      const IndexDescriptor definition = ReadIndexDescriptorItem(in);
      const bool progress = in.U8() != 0;
      const bool data_loss = client_version_ >= kIndexDataLossVersion ? in.U8() != 0 : false;
      // Clients of this system say whether duplicates of a unique key may
      // go unasked; others leave it to the question: a client that wants to
      // be asked keeps every record it is not asked about.
      const bool delete_duplicates = in.AtEnd() ? !data_loss : in.U8() != 0;
      InstallCursorCallbacks(c, {.progress = progress, .data_loss = data_loss});
      // A failed build leaves the cursor in natural order; the client's
      // cursor still stands on its index, and the next position it sends is
      // a key of that index: the server's cursor goes back to it.
      const uint8_t before = c.CurrentIndexNumber();
      try {
        if (code == REQUEST_ADDPRIMARYINDEX)
          c.AddPrimaryIndex(
              definition,
              {.delete_duplicates = delete_duplicates, .data_loss_wanted = data_loss, .progress_wanted = progress});
        else
          c.AddSecondaryIndex(
              definition,
              {.delete_duplicates = delete_duplicates, .data_loss_wanted = data_loss, .progress_wanted = progress});
      } catch (...) {
        try {
          if (c.IsOpen() && (before == kPhysicalOrder || before <= c.GetTable()->GetIndexCount())) {
            c.InvalidateIndexSetups();
            c.SelectIndex(before);
          }
        } catch (...) {
        }
        throw;
      }
      WriteCursorState(c, out);
      WriteIndexDefinitions(c, out);
      return;
    }
    case REQUEST_DELETEINDEX:
    case REQUEST_DELETEALLINDEXES: {
      CheckRight(db, kRightDrop);
      RequireOpen(c);
      ReadPosition(c, in);
      if (code == REQUEST_DELETEINDEX)
        c.DeleteIndex(in.Text());
      else
        c.DeleteAllIndexes();
      WriteCursorState(c, out);
      WriteIndexDefinitions(c, out);
      return;
    }
    case REQUEST_TEXTINDEXPARAMS: {
      RequireOpen(c);
      TLocaleStringList words(c.LocaleID());
      CharSet space{}, include{};
      c.GetTextIndexParams(words, space, include);
      std::vector<std::string> list;
      list.reserve(words.Count());
      for (size_t i = 0; i < words.Count(); ++i) list.push_back(words[i]);
      out.Names(list);
      out.Text(CharSetToText(space));
      out.Text(CharSetToText(include));
      return;
    }
    default: InvalidRequest(reply); return;
  }
}

}  // namespace kvdb

// Delimited text import and export over a table cursor: the loops that move
// records between a text file and the table, with progress. Tokenizing,
// quoting and the value formats are delimited_text.cpp's.
#include "engine/cursor/table_import_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_directory_names.h"
#include "engine/storage/engine_file.h"

namespace kvdb {

namespace {

// An export writes only where it may: never under a name the engine keeps
// for itself in a database folder (a table's file, the lock file, a journal),
// and over an existing file only when that file is a delimited text such as a
// previous export wrote. Text exports hold no zero bytes; every table file,
// lock file, journal and backup archive does within its first block. Without
// this an export named "t.dat" would empty another table's data file.
void CheckExportTarget(const std::string& path) {
  if (IsEngineFileName(path)) RaiseError(KVDB_OSEACCES, {.table = path});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return;
    RaiseError(KVDB_OSEACCES, {.table = path});
  }
  struct stat st {};
  bool text = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (text) {
    char head[4096];
    const ssize_t n = ::read(fd, head, sizeof head);
    text = n >= 0 && std::memchr(head, 0, size_t(n)) == nullptr;
  }
  ::close(fd);
  if (!text) RaiseError(KVDB_OSEACCES, {.table = path});
}

// Whole percent of a running import or export, reported whenever it grew by
// the session's progress step; 100 once at the end.
class TextProgress {
 public:
  explicit TextProgress(TDataCursor& cursor)
      : cursor_(cursor), step_(std::max<uint32_t>(cursor.GetProgressStep(), 1)) {}

  void Report(uint64_t done, uint64_t total) {
    if (total == 0) return;
    const int percent = int(std::min<uint64_t>(done * 100 / total, 100));
    if (percent < last_ + int(step_)) return;
    last_ = percent;
    cursor_.DoProgress(percent);
  }

  void Finish() {
    if (last_ == 100) return;
    last_ = 100;
    cursor_.DoProgress(100);
  }

 private:
  TDataCursor& cursor_;
  uint32_t step_;
  int last_ = 0;
};

// The file is closed on every path; an error while closing after another
// error must not replace the first one.
class FileCloser {
 public:
  explicit FileCloser(TEngineFile& file) : file_(file) {}
  ~FileCloser() {
    try {
      if (file_.IsOpen()) file_.Close();
    } catch (...) {
    }
  }

 private:
  TEngineFile& file_;
};

// "No fields specified" is the parser's own error on the first line.
[[noreturn]] void RaiseNoFields(const std::string& table_name) {
  TImportParser parser(',', KVDB_IMPORTERROR, table_name, "import data");
  parser.SetText(std::string_view(), true, 1);
  parser.RaiseError("No fields specified");
}

// The cursor's own definition of each listed field: the list may come from a
// client, so its offsets and sizes are never trusted.
std::vector<const FieldDescriptor*> ResolveColumns(TDataCursor& cursor, const std::vector<FieldDescriptor>& fields) {
  std::vector<const FieldDescriptor*> columns;
  columns.reserve(fields.size());
  for (const FieldDescriptor& f : fields)
    columns.push_back(f.number == 0 ? nullptr : &cursor.GetFieldDescriptor(f.number));
  return columns;
}

// Room for the value of any of the columns as the conversions write it.
size_t ValueBufferSize(const std::vector<const FieldDescriptor*>& columns) {
  size_t size = 1024;
  for (const FieldDescriptor* f : columns)
    if (f) size = std::max<size_t>(size, size_t(f->physical_size) + 1);
  return size;
}

// Both loops work on an open table; the cursor's other whole-table
// operations answer a closed one the same way.
void RequireOpen(const TDataCursor& cursor) {
  if (!cursor.IsOpen())
    RaiseError(KVDB_TABLEOPEN, {.table = cursor.GetDisplayTableName(), .database = cursor.GetDatabaseName()});
}

}  // namespace

uint32_t ImportDelimitedText(TDataCursor& cursor, const DelimitedTextOptions& options) {
  RequireOpen(cursor);
  const std::string table_name = cursor.GetDisplayTableName();
  std::vector<const FieldDescriptor*> columns = ResolveColumns(cursor, options.fields);
  if (columns.empty() && !options.headers) RaiseNoFields(table_name);

  TEngineFile file;
  file.SetFileName(NormalizePathDelimiters(options.file_name));
  file.SetExclusive(true);
  file.SetReadOnly(true);
  file.Open();
  FileCloser closer(file);
  const int64_t file_size = file.GetSize();

  DelimitedTextReader reader(
      [&file](char* dest, size_t count) -> size_t {
        return file.Read(dest, uint32_t(std::min<size_t>(count, UINT32_MAX)), true);
      },
      options.delimiter, table_name);

  TextProgress progress(cursor);
  std::vector<ImportValue> values;
  std::vector<uint8_t> value(ValueBufferSize(columns), 0);
  // Two record buffers: the record just converted waits until the next line
  // is read, so that only the last append moves the cursor to its record.
  std::vector<uint8_t> record = cursor.CreateRecordBuffer();
  std::vector<uint8_t> pending = cursor.CreateRecordBuffer();
  bool has_pending = false;
  uint32_t appended = 0;
  bool header_pending = options.headers;

  auto append_pending = [&](bool reposition) {
    has_pending = false;
    cursor.AppendRecord(pending.data(), {.reposition = reposition});
    if (appended < UINT32_MAX) ++appended;
  };

  try {
    while (reader.NextRecord(values)) {
      if (header_pending) {
        header_pending = false;
        // The header must be the first line; an empty one names nothing.
        if (reader.RecordLine() != 1) RaiseNoFields(table_name);
        columns.clear();
        bool any = false;
        for (const ImportValue& v : values) {
          if (!v.present) {
            columns.push_back(nullptr);
            continue;
          }
          columns.push_back(&cursor.FindFieldDescriptor(TrimText(v.text)));
          any = true;
        }
        if (!any) RaiseNoFields(table_name);
        value.assign(ValueBufferSize(columns), 0);
        continue;
      }

      cursor.InitRecord(record.data());
      for (size_t col = 0; col < values.size(); ++col) {
        const ImportValue& v = values[col];
        if (!v.present) continue;  // two delimiters in a row: the default stays
        if (col >= columns.size()) reader.RaiseError("Invalid number of fields");
        const FieldDescriptor* f = columns[col];
        if (f == nullptr) continue;
        if (f->data_type == dtBlob) {
          cursor.SetFieldValue(f->number, record.data(), false, false, nullptr);
          continue;
        }
        // The conversions write the field's whole value, so no clearing is needed.
        if (!TextToFieldValue(v.text, f->data_type, f->physical_size, f->physical_decimals, options.formats,
                              value.data())) {
          std::string message = "Invalid expression ";
          message += v.text;
          message += " found ";
          reader.RaiseError(message);
        }
        cursor.SetFieldValue(f->number, record.data(), false, false, value.data());
      }
      if (has_pending) append_pending(false);
      std::swap(record, pending);
      has_pending = true;
      progress.Report(reader.BytesRead(), uint64_t(std::max<int64_t>(file_size, 0)));
    }
  } catch (...) {
    // Records read before a bad line stay in the table.
    if (has_pending) append_pending(true);
    throw;
  }
  if (has_pending) append_pending(true);
  progress.Finish();
  cursor.Resynchronize();
  return appended;
}

uint32_t ExportDelimitedText(TDataCursor& cursor, const DelimitedTextOptions& options) {
  RequireOpen(cursor);
  if (options.fields.empty())
    RaiseError(KVDB_EXPORTERROR, {.table = cursor.GetDisplayTableName(),
                                  .database = cursor.GetDatabaseName(),
                                  .message = "No fields specified for export data"});
  const std::vector<const FieldDescriptor*> columns = ResolveColumns(cursor, options.fields);

  TEngineFile file;
  const std::string path = NormalizePathDelimiters(options.file_name);
  CheckExportTarget(path);
  file.SetFileName(path);
  file.SetExclusive(true);
  file.CreateFile();
  FileCloser closer(file);
  DelimitedTextWriter writer([&file](const char* data, size_t count) { file.Write(data, uint32_t(count)); },
                             options.delimiter);

  if (options.headers) {
    for (const FieldDescriptor* f : columns)
      writer.WriteValue(f ? std::string_view(f->name) : std::string_view(), false);
    writer.EndLine();
  }

  TextProgress progress(cursor);
  std::vector<uint8_t> record = cursor.CreateRecordBuffer();
  std::vector<uint8_t> value(ValueBufferSize(columns), 0);
  std::string text;
  uint32_t written = 0;
  cursor.SetToBegin();
  const int64_t total = cursor.GetRecordCount();
  while (cursor.GetNextRecord(record.data()) == kStatusOk) {
    for (const FieldDescriptor* f : columns) {
      if (f == nullptr || f->data_type == dtBlob) {
        writer.WriteValue({}, false);
        continue;
      }
      bool is_null = false;
      cursor.GetFieldValue(f->number, record.data(), is_null, value.data());
      if (is_null) {
        writer.WriteValue({}, false);
        continue;
      }
      if (!FieldValueToText(f->data_type, f->physical_size, f->physical_decimals, value.data(), options.formats, text))
        RaiseError(KVDB_EXPORTERROR, {.table = cursor.GetDisplayTableName(),
                                      .field = f->name,
                                      .database = cursor.GetDatabaseName(),
                                      .message = "Error exporting data value"});
      writer.WriteValue(text, f->data_type == dtString);
    }
    writer.EndLine();
    if (written < UINT32_MAX) ++written;
    if (total > 0) progress.Report(written, uint64_t(total));
  }
  writer.Flush();
  file.Close();
  progress.Finish();
  return written;
}

// ---- the cursor's entry points

namespace {

DelimitedTextOptions MakeOptions(std::string_view file_name, char delimiter, bool headers, char decimal_separator,
                                 std::string_view time_format, std::string_view date_format,
                                 const std::vector<FieldDescriptor>& fields) {
  DelimitedTextOptions o;
  o.file_name = std::string(file_name);
  o.delimiter = delimiter;
  o.headers = headers;
  o.formats.decimal_separator = decimal_separator;
  o.formats.time_format = std::string(time_format);
  o.formats.date_format = std::string(date_format);
  o.fields = fields;
  return o;
}

}  // namespace

uint32_t TDataCursor::ImportTable(std::string_view file_name, char delimiter, bool progress_wanted, bool read_headers,
                                  char decimal_separator, std::string_view time_format, std::string_view date_format,
                                  const std::vector<FieldDescriptor>& fields) {
  if (auto* r = Remote())
    return r->ImportTable(*this, file_name, delimiter, progress_wanted, read_headers, decimal_separator, time_format,
                          date_format, fields);
  return ImportDelimitedText(
      *this, MakeOptions(file_name, delimiter, read_headers, decimal_separator, time_format, date_format, fields));
}

uint32_t TDataCursor::ExportTable(std::string_view file_name, char delimiter, bool progress_wanted, bool write_headers,
                                  char decimal_separator, std::string_view time_format, std::string_view date_format,
                                  const std::vector<FieldDescriptor>& fields) {
  if (auto* r = Remote())
    return r->ExportTable(*this, file_name, delimiter, progress_wanted, write_headers, decimal_separator, time_format,
                          date_format, fields);
  return ExportDelimitedText(
      *this, MakeOptions(file_name, delimiter, write_headers, decimal_separator, time_format, date_format, fields));
}

}  // namespace kvdb

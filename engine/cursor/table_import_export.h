// Delimited text import and export over a table cursor.
//
// The import reads a file record by record (DelimitedTextReader), converts
// each column to its field's value and appends the record through the cursor,
// so constraints, unique keys, auto-increment values and triggers apply as to
// any other append. The export walks the cursor in its current order, range
// and filters and writes one line per record. Both report progress through
// the cursor's progress callback. TDataCursor::ImportTable and ExportTable are
// the entry points; the server runs the same loops for a remote client.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/cursor/delimited_text.h"
#include "engine/storage/data_file.h"

namespace kvdb {

class TDataCursor;

// What one import or export is asked to do.
struct DelimitedTextOptions {
  std::string file_name;
  char delimiter = ',';
  // Import: the first line names the fields. Export: a line of field names first.
  bool headers = false;
  DelimitedFormats formats;
  // The field of each column in order (matched by number against the
  // cursor's own definitions); a number of 0 is a column without a field.
  std::vector<FieldDescriptor> fields;
};

// Both return the number of records appended or written.
uint32_t ImportDelimitedText(TDataCursor& cursor, const DelimitedTextOptions& options);
uint32_t ExportDelimitedText(TDataCursor& cursor, const DelimitedTextOptions& options);

}  // namespace kvdb

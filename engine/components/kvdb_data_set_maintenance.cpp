// TKVDBDataSet: delimited-text import and export, table streams, the relays
// of long operations to the dataset's events, and the range buffers a master
// dataset fills for its details.
//
// The workers run on any cursor of the table: the dataset's own while it is
// open, or a temporary one the table component makes. A relay is installed
// on the cursor only for the operation's duration, because it captures the
// dataset.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/components/field_type_map.h"
#include "engine/components/kvdb_data_set.h"
#include "engine/core/coding.h"
#include "engine/cursor/data_cursor.h"

namespace kvdb {

using namespace db;

namespace {

constexpr uint32_t kKeyHeader = 8;

// Removes the progress and data-loss callbacks from a cursor at scope exit,
// also when the operation failed.
class CallbackScope {
 public:
  explicit CallbackScope(TDataCursor& cursor) : cursor_(cursor) {}
  ~CallbackScope() {
    cursor_.SetProgressCallback({});
    cursor_.SetDataLostCallback({});
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  TDataCursor& cursor_;
};

uint16_t Percent(int percent) { return uint16_t(std::clamp(percent, 0, 100)); }

}  // namespace

// ---------------------------------------------------------------------------
// Relays

#define KVDB_PROGRESS_RELAY(Name, Event)         \
  ProgressCallback TKVDBDataSet::Name() {        \
    return [this](int percent) {                 \
      if (Event) Event(*this, Percent(percent)); \
    };                                           \
  }
KVDB_PROGRESS_RELAY(ImportProgressCallback, OnImportProgress)
KVDB_PROGRESS_RELAY(ExportProgressCallback, OnExportProgress)
KVDB_PROGRESS_RELAY(LoadFromStreamProgressCallback, OnLoadFromStreamProgress)
KVDB_PROGRESS_RELAY(SaveToStreamProgressCallback, OnSaveToStreamProgress)
KVDB_PROGRESS_RELAY(IndexProgressCallback, OnIndexProgress)
KVDB_PROGRESS_RELAY(OptimizeProgressCallback, OnOptimizeProgress)
KVDB_PROGRESS_RELAY(AlterProgressCallback, OnAlterProgress)
#undef KVDB_PROGRESS_RELAY

#define KVDB_STEPPED_RELAY(Name, Event)                   \
  SteppedProgressCallback TKVDBDataSet::Name() {          \
    return [this](const std::string& step, int percent) { \
      if (Event) Event(*this, step, Percent(percent));    \
    };                                                    \
  }
KVDB_STEPPED_RELAY(VerifyProgressCallback, OnVerifyProgress)
KVDB_STEPPED_RELAY(RepairProgressCallback, OnRepairProgress)
KVDB_STEPPED_RELAY(UpgradeProgressCallback, OnUpgradeProgress)
#undef KVDB_STEPPED_RELAY

#define KVDB_LOG_RELAY(Name, Event)          \
  LogCallback TKVDBDataSet::Name() {         \
    return [this](const std::string& text) { \
      if (Event) Event(*this, text);         \
    };                                       \
  }
KVDB_LOG_RELAY(VerifyLogCallback, OnVerifyLog)
KVDB_LOG_RELAY(RepairLogCallback, OnRepairLog)
KVDB_LOG_RELAY(UpgradeLogCallback, OnUpgradeLog)
#undef KVDB_LOG_RELAY

DataLostCallback TKVDBDataSet::DataLostCallbackRelay() {
  return [this](TDataLossCause cause, const std::string& context, bool& continue_, bool& stop_asking) {
    if (OnDataLost) OnDataLost(*this, cause, context, continue_, stop_asking);
  };
}

// ---------------------------------------------------------------------------
// Import and export

uint32_t TKVDBDataSet::DoImportTable(TDataCursor& cursor, std::string_view file_name, char delimiter, bool read_headers,
                                     const std::vector<std::string>& fields, std::string_view date_format,
                                     std::string_view time_format, char decimal_separator) {
  if (Active()) CheckBrowseMode();
  // Columns: with a header line the file names them; else the named fields in
  // order (a name the table lacks is a column that is skipped), or all.
  std::vector<FieldDescriptor> columns;
  if (!read_headers) {
    if (fields.empty()) {
      columns = cursor.FieldDescriptors();
    } else {
      for (const std::string& name : fields) {
        if (cursor.FieldExists(name))
          columns.push_back(cursor.FindFieldDescriptor(name));
        else
          columns.emplace_back();  // numbered 0: no field
      }
    }
  }
  uint32_t count = 0;
  {
    CallbackScope scope(cursor);
    cursor.SetProgressCallback(ImportProgressCallback());
    count = cursor.ImportTable(file_name, delimiter, bool(OnImportProgress), read_headers, decimal_separator,
                               time_format, date_format, columns);
  }
  if (Active() && &cursor == Handle()) Resync();
  return count;
}

uint32_t TKVDBDataSet::DoExportTable(TDataCursor& cursor, std::string_view file_name, char delimiter,
                                     bool write_headers, const std::vector<std::string>& fields,
                                     std::string_view date_format, std::string_view time_format,
                                     char decimal_separator) {
  if (Active()) CheckBrowseMode();
  std::vector<FieldDescriptor> columns;
  if (fields.empty()) {
    columns = cursor.FieldDescriptors();
  } else {
    // An unknown name fails in the cursor (9985).
    for (const std::string& name : fields) columns.push_back(cursor.FindFieldDescriptor(name));
  }
  if (Active() && &cursor == Handle()) UpdateCursorPos();
  uint32_t count = 0;
  {
    CallbackScope scope(cursor);
    cursor.SetProgressCallback(ExportProgressCallback());
    count = cursor.ExportTable(file_name, delimiter, bool(OnExportProgress), write_headers, decimal_separator,
                               time_format, date_format, columns);
  }
  // The export walked the cursor: put it back on the dataset's record.
  if (Active() && &cursor == Handle()) UpdateCursorPos();
  return count;
}

// ---------------------------------------------------------------------------
// Streams

void TKVDBDataSet::DoLoadFromStream(TDataCursor& cursor, TStream& stream) {
  if (Active()) CheckBrowseMode();
  const int64_t size = stream.Size();
  if (size < 0) DatabaseError("Stream read error", this);
  std::vector<uint8_t> block(size_t(size), 0);
  stream.SetPosition(0);
  int64_t done = 0;
  while (done < size) {
    const int64_t n = stream.Read(block.data() + done, size - done);
    if (n <= 0) DatabaseError("Stream read error", this);
    done += n;
  }
  {
    CallbackScope scope(cursor);
    cursor.SetProgressCallback(LoadFromStreamProgressCallback());
    cursor.LoadFromStream(block.data(), block.size(), false, bool(OnLoadFromStreamProgress));
  }
  if (Active() && &cursor == Handle()) Resync();
}

void TKVDBDataSet::DoSaveToStream(TDataCursor& cursor, TStream& stream) {
  if (Active()) CheckBrowseMode();
  if (Active() && &cursor == Handle()) UpdateCursorPos();
  std::vector<uint8_t> block;
  {
    CallbackScope scope(cursor);
    cursor.SetProgressCallback(SaveToStreamProgressCallback());
    cursor.SaveToStream(block, bool(OnSaveToStreamProgress));
  }
  stream.SetSize(0);
  stream.SetPosition(0);
  if (!block.empty() && stream.Write(block.data(), int64_t(block.size())) != int64_t(block.size()))
    DatabaseError("Stream write error", this);
  if (Active() && &cursor == Handle()) UpdateCursorPos();
}

// ---------------------------------------------------------------------------
// Master/detail ranges

bool TKVDBDataSet::SetLinkRanges(const std::vector<TField*>& master_fields) {
  std::vector<uint8_t>& start = key_buffers_[kKeyRangeStart];
  std::vector<uint8_t>& end = key_buffers_[kKeyRangeEnd];
  InitKeyBuffer(start);
  InitKeyBuffer(end);
  bool null_key = false;
  const size_t count = std::min(master_fields.size(), index_fields_.size());
  for (size_t i = 0; i < count; ++i) {
    const int16_t number = index_fields_[i];
    const TField* master = master_fields[i];
    if (!master || master->IsNull()) {
      null_key = true;
      continue;
    }
    if (number <= 0) continue;  // the system fields take no values
    // The value goes in as the detail field's own type, whatever the
    // master field's type is.
    const FieldDescriptor& d = cursor_->GetFieldDescriptor(number);
    const TFieldType type = EngineToFieldType(d.data_type, d.sub_type);
    int32_t size = 0;
    if (type == ftString || type == ftFixedChar || type == ftWideString || type == ftBytes || type == ftVarBytes)
      size = d.size;
    else if (type == ftGuid)
      size = 38;
    else if (type == ftBCD)
      size = d.decimals;
    TField detail(nullptr, d.name, type, size);
    std::vector<uint8_t> native(size_t(record_size_) + detail.DataSize(), 0);
    detail.ValueToNative(master->GetValue(), native.data());
    cursor_->SetFieldValue(number, start.data() + kKeyHeader, false, false, native.data());
    cursor_->SetFieldValue(number, end.data() + kKeyHeader, false, false, native.data());
  }
  for (auto* key : {&start, &end}) {
    (*key)[0] = 1;
    PutI32(key->data() + 4, int32_t(count));
  }
  return null_key;
}

void TKVDBDataSet::SetEmptyCursorRange() {
  if (!cursor_ || cursor_->CurrentIndexNumber() == 255) return;  // natural order has no keys
  const uint32_t length = cursor_->KeyLength();
  if (length == 0) return;
  std::vector<uint8_t> high(length, 0xFF), low(length, 0);
  // A descending first field orders the other way round.
  if (cursor_->CompareBookmarks(high.data(), low.data()) < 0) std::swap(high, low);
  cursor_->SetRange(true, high.data(), 0, low.data(), 0);
  // Whatever range the link applies next differs from this one.
  for (KeyRole role : {kKeyAppliedStart, kKeyAppliedEnd}) {
    InitKeyBuffer(key_buffers_[role]);
    key_buffers_[role][0] = 0xFF;
  }
}

}  // namespace kvdb

// The remote side of a table cursor.
//
// A cursor of a remote session holds no files: each operation becomes one
// request to the server's cursor, whose reply carries the result and the
// cursor state. The remote client implements this interface; a local cursor
// has none, and every public cursor operation that has a remote form asks
// `TDataCursor::Remote()` once at its top and hands the call over.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvdb {

class TDataCursor;
class TExpToken;
struct TableStructure;
struct IndexDescriptor;
struct FieldDescriptor;

class RemoteCursorLink {
 public:
  virtual ~RemoteCursorLink() = default;

  // ---- life ----
  virtual void OpenCursor(TDataCursor& cursor, bool keep_request_lock) = 0;
  virtual void CloseCursor(TDataCursor& cursor) = 0;  // failures swallowed
  virtual void FreeCursor(TDataCursor& cursor) = 0;   // failures swallowed
  virtual void Refresh(TDataCursor& cursor) = 0;

  // ---- navigation and reading ----
  virtual void SetToBegin(TDataCursor& cursor) = 0;
  virtual void SetToEnd(TDataCursor& cursor) = 0;
  virtual bool SetToRecNo(TDataCursor& cursor, int32_t rec_no) = 0;
  virtual bool SetToBookmark(TDataCursor& cursor, const uint8_t* bookmark, bool nearest, bool no_sync) = 0;
  virtual void SetToCursor(TDataCursor& cursor, TDataCursor& other) = 0;
  virtual uint16_t GetCurRecord(TDataCursor& cursor, uint8_t* buffer, bool lock) = 0;
  virtual uint16_t CloneCurRecord(TDataCursor& cursor, uint8_t* buffer) = 0;
  virtual uint16_t GetNextRecord(TDataCursor& cursor, uint8_t* buffer) = 0;
  virtual uint16_t GetPriorRecord(TDataCursor& cursor, uint8_t* buffer) = 0;

  // ---- key search and ranges ----
  virtual bool Find(TDataCursor& cursor, const uint8_t* key, int32_t field_count, bool nearest, uint16_t partial_length,
                    uint8_t* record_out) = 0;
  // The whole key of `record` on the current index alone, past the range and
  // the filters; the record is copied out only when found.
  virtual bool FindKeyRecord(TDataCursor& cursor, const uint8_t* key, const uint8_t* record, uint8_t* record_out) = 0;
  virtual bool Locate(TDataCursor& cursor, uint16_t field_count, const int16_t* field_numbers, const uint8_t* record,
                      uint8_t* record_out, uint16_t partial_length, bool case_insensitive) = 0;
  virtual void SetRange(TDataCursor& cursor, const uint8_t* start_key, int32_t start_fields, const uint8_t* end_key,
                        int32_t end_fields) = 0;
  virtual void ResetRange(TDataCursor& cursor) = 0;

  // ---- changes and locks ----
  virtual void AppendRecord(TDataCursor& cursor, uint8_t* buffer, bool reposition) = 0;
  virtual void ModifyRecord(TDataCursor& cursor, uint8_t* buffer, bool unlock_after, bool reposition) = 0;
  virtual void DeleteRecord(TDataCursor& cursor, uint8_t* buffer, bool reposition) = 0;
  virtual void CancelRecord(TDataCursor& cursor) = 0;
  virtual void UnlockRecord(TDataCursor& cursor, int32_t record_number) = 0;
  virtual void LockTable(TDataCursor& cursor) = 0;
  virtual void UnlockTable(TDataCursor& cursor) = 0;
  virtual bool LockSemaphore(TDataCursor& cursor, uint32_t n) = 0;
  virtual bool UnlockSemaphore(TDataCursor& cursor, uint32_t n) = 0;
  virtual void FlushBuffers(TDataCursor& cursor, bool force, bool trim, bool blobs, bool indexes, bool data) = 0;
  virtual void FlushOSBuffers(TDataCursor& cursor) = 0;
  virtual uint64_t GetTableSize(TDataCursor& cursor) = 0;

  // ---- BLOBs (the contents travel with the open and with the post) ----
  virtual uint32_t OpenBlob(TDataCursor& cursor, int32_t field_no, uint8_t* record, uint8_t mode, bool use_table_field,
                            bool temporary, std::vector<uint8_t>& contents) = 0;
  virtual void FreeBlob(TDataCursor& cursor, int32_t field_no, uint8_t* record, bool use_table_field) = 0;
  virtual void FreeAllBlobs(TDataCursor& cursor, bool all) = 0;

  // ---- filters: the server holds them, the client a proxy per filter ----
  struct RemoteFilter {
    uint32_t handle = 0;
    uint8_t level = 0;
  };
  // From the filter text, or (text empty) from the tree, sent serialized.
  virtual RemoteFilter AddExpressionFilter(TDataCursor& cursor, std::string_view text, const TExpToken* expression,
                                           bool no_partial_compare, bool case_insensitive, bool estimate,
                                           bool late) = 0;
  virtual RemoteFilter AddCallbackFilter(TDataCursor& cursor, bool late) = 0;
  virtual void DropFilter(TDataCursor& cursor, uint32_t handle) = 0;        // 0: all
  virtual void ActivateFilter(TDataCursor& cursor, uint32_t handle) = 0;    // 0: all
  virtual void DeactivateFilter(TDataCursor& cursor, uint32_t handle) = 0;  // 0: all

  // ---- indexes and whole-table operations ----
  virtual void AddIndex(TDataCursor& cursor, bool primary, const IndexDescriptor& definition, bool delete_duplicates,
                        bool progress_wanted, bool data_loss_wanted) = 0;
  virtual void DeleteIndex(TDataCursor& cursor, std::string_view name) = 0;
  virtual void DeleteAllIndexes(TDataCursor& cursor) = 0;
  virtual void SetIndexName(TDataCursor& cursor, std::string_view name) = 0;
  // Makes index `n` (255: natural order) current on both sides.
  virtual void SelectIndex(TDataCursor& cursor, uint8_t n) { (void)cursor, (void)n; }
  virtual void CreateTable(TDataCursor& cursor, const TableStructure& structure, bool replace) = 0;
  virtual void DeleteTable(TDataCursor& cursor) = 0;
  virtual void RenameTable(TDataCursor& cursor, std::string_view new_name) = 0;
  virtual void EmptyTable(TDataCursor& cursor) = 0;
  virtual void CopyTable(TDataCursor& cursor, std::string_view database, std::string_view new_name,
                         bool progress_wanted, bool copy_indexes) = 0;
  virtual int32_t OptimizeTable(TDataCursor& cursor, std::string_view index_name, bool no_backup,
                                bool progress_wanted) = 0;
  virtual void AlterTable(TDataCursor& cursor, const TableStructure& structure, bool no_backup, bool progress_wanted,
                          bool data_loss_wanted) = 0;
  // ---- delimited text: the server reads or writes the file ----
  virtual uint32_t ImportTable(TDataCursor& cursor, std::string_view file_name, char delimiter, bool progress_wanted,
                               bool read_headers, char decimal_separator, std::string_view time_format,
                               std::string_view date_format, const std::vector<FieldDescriptor>& fields) = 0;
  virtual uint32_t ExportTable(TDataCursor& cursor, std::string_view file_name, char delimiter, bool progress_wanted,
                               bool write_headers, char decimal_separator, std::string_view time_format,
                               std::string_view date_format, const std::vector<FieldDescriptor>& fields) = 0;

  // ---- full-text parameters and table streams ----
  virtual void GetTextIndexParams(TDataCursor& cursor, std::vector<std::string>& stop_words, std::string& space_chars,
                                  std::string& include_chars) = 0;
  virtual void SaveToStream(TDataCursor& cursor, std::vector<uint8_t>& stream, bool progress_wanted, uint8_t mode) = 0;
  virtual void LoadFromStream(TDataCursor& cursor, const uint8_t* stream, size_t size, bool load_error_handler_set,
                              bool progress_wanted, uint8_t mode) = 0;

  virtual bool RepairTable(TDataCursor& cursor, bool verify_only, bool owner_stamping, bool rebuild_indexes,
                           bool log_wanted, bool steps_wanted) = 0;
  virtual void UpgradeTable(TDataCursor& cursor, uint8_t flag1, uint8_t flag2) = 0;
  // The 512-byte data header of a closed table (and its password, when any).
  virtual void GetDataHeader(TDataCursor& cursor, uint8_t* header, std::string& password) = 0;
};

}  // namespace kvdb

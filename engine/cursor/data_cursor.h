// The table cursor: the engine's view of one table.
//
// A TDataCursor is an open table (TDataTable) seen through a current index, a
// position, an optional key range, filters, four record buffers and the open
// BLOB buffers of its records. Every table component, SQL source and result
// table and server-side client cursor is one TDataCursor.
//
// The class is one facade over several roles, each in its own source file:
//   cursor_lifecycle.cpp    creation, open and close, change detection, table
//                           information, callbacks, field access, computed fields
//   cursor_navigation.cpp   positioning and record reading, bookmarks, counts
//   cursor_search.cpp       key search, stepping, ranges, Find and Locate
//   cursor_changes.cpp      append, modify, delete, cancel, record and table locks
//   record_values.{h,cpp}   defaults, constraints, counters, record hashes
//   cursor_blobs.cpp        BLOB buffers: open, read, write, write-back at post
//   cursor_indexes.cpp      adding, removing and switching indexes
//   cursor_structure.cpp    structure rules, create, delete, rename, empty,
//                           copy and optimize
//   table_structure.{h,cpp} the structure and its validation
//   cursor_restructure.cpp  ALTER TABLE
//   cursor_filters.cpp      filters, visible-record bitmaps and the key list
//   cursor_text_index.cpp   the full-text index
//
// A cursor of a remote session has a RemoteCursorLink; each public operation
// with a remote form checks Remote() once at its top and hands the call over.
//
// Status codes of the reading operations (8705 beginning, 8706 end, 8709 no
// current record) are returned, not raised; everything else raises an engine
// error (EKVDBEngineError).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base_objects.h"
#include "engine/core/locales.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/btree.h"
#include "engine/cursor/index_key.h"
#include "engine/cursor/remote_cursor_link.h"
#include "engine/cursor/table_structure.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/index_file.h"

namespace kvdb {

class TDataTable;
class TDataSession;
class TBlobBuffer;
class TFilter;
class TExpToken;
class TServerThread;

// Status codes of the reading operations.
constexpr uint16_t kStatusOk = 0;

// Causes passed to the data-loss question.
enum TDataLossCause : uint8_t {
  dlUnknown = 0,
  dlKeyViolation = 1,
  dlValidityCheckFail = 2,
  dlFieldDeletion = 3,
  dlFieldConversion = 4,
};

// Stream-load error actions (the same numbers as TDataAction).
enum class LoadErrorOperation : uint8_t { kAppend = 0, kUpdate = 1, kDelete = 2 };

// Callbacks of long operations. Each is one routine with its context captured.
using SteppedProgressCallback = std::function<void(const std::string& step, int percent)>;
using LogCallback = std::function<void(const std::string& text)>;
using ProgressCallback = std::function<void(int percent)>;
using DataLostCallback =
    std::function<void(TDataLossCause cause, const std::string& context, bool& continue_, bool& stop_asking)>;
// Stream loading: the record number, the record being written, the action
// (0 fail, 1 abort, 2 retry) to set, whether this is a retry, the operation,
// the error, and the record before the operation.
using LoadErrorCallback =
    std::function<void(int32_t record_number, const uint8_t* record, uint8_t& action, bool retry,
                       LoadErrorOperation operation, const std::exception_ptr& error,
                       const uint8_t* record_before)>;

// One entry of the optimised filter's sorted key list.
struct KeyListEntry {
  std::vector<uint8_t> key;
};

// What a read-side operation learned about the table while it ran.
enum class ReadDirectionHint : uint8_t { kNone = 0, kForward = 1, kBackward = 2 };

class TDataCursor : public TSafeObject, public FileCursorServices, public DirectoryCursor {
 public:
  // ======================================================================
  // Lifecycle (cursor_lifecycle.cpp)
  // ======================================================================
  TDataCursor(TDataDirectory* directory, bool result_cursor = false);
  ~TDataCursor() override;
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  // Stored without a directory part and without the data-file extension,
  // cut to 60 characters. 10031 on an open cursor.
  void SetTableName(std::string_view name);
  void SetDisplayTableName(std::string_view name);
  const std::string& GetTableName() const { return table_name_; }
  // The display name when set, else the table name (the name in messages).
  const std::string& GetDisplayTableName() const;

  // Open options, set before opening.
  void SetExclusive(bool on) { exclusive_ = on; }
  void SetReadOnly(bool on) { read_only_ = on; }
  void SetSqlSource(bool on) { sql_source_ = on; }
  void SetLiveResult(bool on) { live_result_ = on; }
  void SetUncountedOpen(bool on) { uncounted_open_ = on; }
  void SetTemporaryFiles(bool on) { temporary_files_ = on; }
  void SetRepairOpen(bool on) { repair_open_ = on; }
  void SetRestructureOpen(bool on) { restructure_open_ = on; }
  void SetKeepRecordIDs(bool on) { keep_record_ids_ = on; }
  void SetNoTriggers(bool on) { no_triggers_ = on; }
  void SetSuppressChangeDetection(bool on) { suppress_change_detection_ = on; }
  bool IsExclusive() const { return exclusive_; }
  bool IsReadOnly() const { return read_only_; }
  bool TableCannotChange() const { return cannot_change_; }
  bool IsSqlSource() const { return sql_source_; }
  bool IsLiveResult() const { return live_result_; }
  bool KeepRecordIDs() const { return keep_record_ids_; }
  bool NoTriggers() const { return no_triggers_; }

  void OpenCursor(bool keep_request_lock = false);
  void CloseCursor(bool discard = true);
  bool IsOpen() const { return open_; }
  void Refresh();
  void Resynchronize();

  TDataDirectory* GetDirectory() const { return directory_; }
  TDataTable* GetTable() const { return table_; }
  TDataSession* GetSession() const;
  bool IsRemote() const { return remote_ != nullptr; }
  RemoteCursorLink* Remote() const { return remote_.get(); }
  uint32_t RemoteHandle() const { return remote_handle_; }
  void SetRemoteHandle(uint32_t handle) { remote_handle_ = handle; }
  std::string GetDatabaseName() const;
  uint64_t GetServerVersion() const;
  uint32_t GetProgressStep() const;
  bool IsNaturalOrder() const { return index_no_ == kPhysicalOrder; }

  // ---- change detection and table locks ----
  void CacheTableCounters();
  bool TableChanged() const;
  void CheckTableChanged();
  void BeginReadOperation();
  void BeginRead();
  void EndRead();
  bool AcquireReadLock();
  void BeginWrite();
  void EndWrite();
  bool InTransaction() const;
  void RefreshRangeAndFilters();
  void UpdateFiltersForChange(int32_t rec_no, const uint8_t* new_record, const uint8_t* old_record);
  void UpdateFiltersForDelete(int32_t rec_no, const uint8_t* record);

  // ---- callbacks ----
  void SetSteppedProgressCallback(SteppedProgressCallback cb) { stepped_progress_cb_ = std::move(cb); }
  void SetLogCallback(LogCallback cb) { log_cb_ = std::move(cb); }
  void SetProgressCallback(ProgressCallback cb) { progress_cb_ = std::move(cb); }
  void SetDataLostCallback(DataLostCallback cb) { data_lost_cb_ = std::move(cb); }
  void SetLoadErrorCallback(LoadErrorCallback cb) { load_error_cb_ = std::move(cb); }
  void DoSteppedProgress(const std::string& text, int percent);
  void DoLog(const std::string& text);
  void DoProgress(int percent);
  void DoDataLost(TDataLossCause cause, const std::string& context, bool& continue_, bool& stop_asking);
  // Sets `action` (0 fail, 1 abort, 2 retry) through the stream-load callback.
  void DoLoadError(int32_t record_number, const uint8_t* record, uint8_t& action, bool retry,
                   LoadErrorOperation operation, const std::exception_ptr& error,
                   const uint8_t* record_before);
  // Reports percent = step / total, rounded, whenever it reached the last
  // reported value plus the progress step; Finish reports 100 unless it was last.
  struct ProgressMeter {
    TDataCursor* cursor;
    int last = -1;
    void Step(uint64_t done, uint64_t total);
    void Finish();
  };

  // ---- table information (also on a closed cursor, from the data header) ----
  int32_t GetLastAutoIncValue();
  uint32_t GetBlobBlockSize();
  uint32_t GetIndexPageSize();
  uint32_t GetLocaleID();
  uint16_t GetUserMajorVersion();
  uint16_t GetUserMinorVersion();
  std::string GetDescription();
  double GetLastUpdated();
  bool GetEncrypted();
  std::string GetPassword();
  // The 512-byte data header of the (closed) table; errors of a missing or
  // unreadable table pass through.
  void GetDataHeader(uint8_t* header, std::string* password = nullptr);
  uint32_t GetPhysicalRecordCount() const;
  uint32_t GetIndexPageCount() const;
  uint32_t GetBlobBlockCount() const;
  uint32_t GetTotalRecordCount() const;  // the data header's active record count

  // ---- record buffers and field access ----
  uint32_t GetRecordSize() const { return record_size_; }
  uint32_t GetFieldCount() const { return uint32_t(fields_.size()); }
  uint32_t GetBlobFieldCount() const;
  void ClearRecordBuffer(uint8_t* buffer) const;
  std::vector<uint8_t> CreateRecordBuffer() const { return std::vector<uint8_t>(record_size_, 0); }
  const uint8_t* GetCurrentRecordData() const { return current_.data(); }
  static uint8_t GetRecordStatus(const uint8_t* record) { return record[0]; }
  static void SetRecordStatus(uint8_t* record, uint8_t status) { record[0] = status; }
  static int32_t GetRecordNumberField(const uint8_t* record);
  static void SetRecordNumberField(uint8_t* record, int32_t n);
  static int32_t GetRecordID(const uint8_t* record);
  static void SetRecordID(uint8_t* record, int32_t id);
  static Digest16 GetRecordHash(const uint8_t* record);
  static void SetRecordHash(uint8_t* record, const Digest16& hash);
  // Raises engine error `code` (when not 0) with the text and the names.
  void RaiseIfError(uint16_t code, const std::string& text = {}) const;

  // Field numbers: 1..count by position (by number in restructure-open mode),
  // -1 RecordID, -2 RecordHash. 9985 for an unknown number or name.
  const FieldDescriptor& GetFieldDescriptor(int32_t field_no) const;
  const FieldDescriptor& GetFieldDescriptorByPosition(uint32_t position) const;
  const FieldDescriptor& FindFieldDescriptor(std::string_view name) const;
  bool FieldExists(std::string_view name) const;
  const FieldDescriptor* GetTableFieldDescriptor(int32_t field_no) const;
  const FieldDescriptor* GetTableFieldDescriptorByPosition(uint32_t position) const;
  const FieldDescriptor* FindTableFieldDescriptor(std::string_view name) const;
  int32_t GetTableFieldNumber(std::string_view name) const;
  const FieldDescriptor* GetOriginFieldDescriptor(std::string_view name) const;
  void UpdateTableFieldDescriptor(int32_t field_no, const FieldDescriptor& descriptor);
  const std::vector<FieldDescriptor>& FieldDescriptors() const { return fields_; }
  // The field's value bytes (data size; 4 for a BLOB reference); is_null set.
  void GetFieldValue(int32_t field_no, const uint8_t* buffer, bool& is_null, uint8_t* value) const;
  void GetTableFieldValue(int32_t field_no, const uint8_t* buffer, bool& is_null, uint8_t* value) const;
  // `value` null sets NULL. `flag` is the not-null byte's inverse for an open
  // BLOB buffer handle.
  void SetFieldValue(int32_t field_no, uint8_t* buffer, bool flag, bool allow_computed, const uint8_t* value);
  void SetTableFieldValue(int32_t field_no, uint8_t* buffer, bool flag, bool allow_computed, const uint8_t* value);
  void CalculateFields(uint8_t* buffer);
  bool HasComputedFields() const { return has_computed_; }
  bool HasConstraints() const { return has_constraints_; }
  bool HasDefaults() const { return has_defaults_; }
  bool HasAutoIncField() const { return has_autoinc_; }
  const IndexDescriptor& GetIndexDef(uint8_t index_no) const;
  void DiscardBuffers(bool trim_caches, bool reread_headers, bool reread_index_descriptors);
  // The cursor's collation table (256 bytes) and locale.
  uint32_t LocaleID() const { return locale_id_; }

  // ---- FileCursorServices ----
  uint32_t GetReadAheadCount(ReadDirection direction) override;
  uint32_t GetBlobReadAheadCount() override;
  bool RefreshTable() override;
  void LogLine(const std::string& line) override { DoLog(line); }
  // ---- DirectoryCursor ----
  void SetCallbackThread(TServerThread* thread) override;

  // ======================================================================
  // Navigation and record reading (cursor_navigation.cpp)
  // ======================================================================
  void SetToBegin();
  void SetToEnd();
  bool SetToRecNo(int32_t rec_no);
  bool SetToBookmark(const uint8_t* bookmark, bool nearest = false, bool no_sync = false);
  void SetToCursor(TDataCursor& other);
  void Reposition();
  uint16_t GetCurRecord(uint8_t* buffer, bool lock = false);
  uint16_t CloneCurRecord(uint8_t* buffer);
  uint16_t GetNextRecord(uint8_t* buffer);
  uint16_t GetPriorRecord(uint8_t* buffer);
  int32_t GetRecordNumber() const;
  int32_t GetPhysicalRecordNumber() const;
  int32_t GetRecordCount() const;
  uint16_t GetBookmarkSize() const;
  void GetBookmark(uint8_t* target) const;
  void ClearBookmark(uint8_t* target) const;
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;
  bool IsBOF() const { return bof_; }
  bool IsEOF() const { return eof_; }
  void SyncPosition(const uint8_t* bookmark, bool bof, bool eof);

  // Internal steps shared with search, changes and filters.
  void SettlePosition(int mode);  // 0 or 1 forward, 2 backward
  void LoadCurrentRecord(ReadDirection direction);
  void LoadPhysicalRecord(int32_t n);
  void MoveBy(int32_t count);
  void ClearPosition();
  bool GoFirstEntry();
  bool GoLastEntry();

  // ======================================================================
  // Key search, ranges and positioning (cursor_search.cpp)
  // ======================================================================
  bool SeekKey(const uint8_t* key, bool nearest, bool keep_bof_eof = false);
  bool SeekExactKey(const uint8_t* key);
  bool SeekListedKey(const uint8_t* key);
  bool FindKeyRecord(const uint8_t* record, uint8_t* record_out);
  bool FindNearestKeyRecord(const uint8_t* record, int32_t field_count);
  // `raw_key`: `record_or_key` is a key, else a record to build it from.
  bool Find(bool raw_key, const uint8_t* record_or_key, uint8_t* record_out, uint16_t partial_length,
            bool nearest, int32_t field_count);
  bool Locate(uint16_t field_count, const int16_t* field_numbers, const uint8_t* record, uint8_t* record_out,
              uint16_t partial_length, bool case_insensitive);
  bool FindIndexForFields(uint16_t field_count, const int16_t* field_numbers, uint8_t& index_no,
                          bool match_options, bool case_insensitive);
  bool IndexMatchesFields(const IndexDescriptor& wanted, const IndexDescriptor& index, bool match_options,
                          bool prefix_allowed) const;
  void SetRange(bool raw_key, const uint8_t* start, int32_t end_field_count, const uint8_t* end,
                int32_t start_field_count);
  void ResetRange();
  void SetRangeStartKey(const uint8_t* key);
  void SetRangeEndKey(const uint8_t* key);
  void ActivateRange() { range_active_ = true; }
  void ClearRange();
  bool RangeActive() const { return range_active_; }
  void CalcRangeBounds();
  bool MoveToLogicalRecord(int64_t n);
  void MoveToPhysicalRecord(int32_t n);
  // The key of the current entry (key length bytes); zeros without one.
  const uint8_t* GetCurrentKey() const { return current_key_.data(); }
  bool CurrentRecordMatchesKey(const uint8_t* key, uint16_t length);

  // ======================================================================
  // Index keys of the current index (cursor_search.cpp)
  // ======================================================================
  uint8_t CurrentIndexNumber() const { return index_no_; }
  const IndexKeys& Keys() const { return *keys_; }
  uint16_t KeyLength() const { return keys_->KeyLength(); }
  // Makes `n` the current index without re-positioning (natural order: 255).
  void SelectIndex(uint8_t n);
  void BuildKey(const uint8_t* record, uint8_t* key) const { keys_->BuildKey(record, key); }
  bool KeyExists(const uint8_t* key) { return tree_->KeyExists(key); }
  void AddKey(const uint8_t* key, int32_t record_number) { tree_->AddKey(key, record_number); }
  void RemoveKey(const uint8_t* key) { tree_->RemoveKey(key); }
  void ReplaceKey(const uint8_t* old_key, const uint8_t* new_key, int32_t record_number) {
    tree_->ReplaceKey(old_key, new_key, record_number);
  }
  [[noreturn]] void RaiseKeyViolation() const;
  bool IsIndexUnique(uint8_t n) const;
  BTreeIndex& Tree() { return *tree_; }

  // ======================================================================
  // Record changes and locking (cursor_changes.cpp, record_values.cpp)
  // ======================================================================
  void InitRecord(uint8_t* buffer);
  void CheckConstraints(const uint8_t* buffer);
  bool CompareWithLimit(const std::string& limit, int which, const FieldDescriptor& field, const uint8_t* value);
  void AssignAutoIncValues(uint8_t* buffer, bool after_write);
  void AssignRecordID(uint8_t* buffer, bool after_write);
  void ComputeRecordHash(const uint8_t* buffer, Digest16& digest);
  void AppendRecord(uint8_t* buffer, bool reposition = true, bool keep_record_number = false,
                    bool keep_autoinc = false, bool skip_unique_check = false, bool compute_hash = true);
  void ModifyRecord(uint8_t* buffer, bool unlock_after = true, bool skip_unique_check = false,
                    bool reposition = true);
  void DeleteRecord(uint8_t* buffer, bool reposition = true);
  void CancelRecord();
  // Removes a record a new unique index refused; `slot` is its pinned buffer.
  void RemoveRecord(int32_t record_number, const uint8_t* record, int skip_index);
  void LockRecord(int32_t record_number);
  void UnlockRecord(int32_t record_number, bool local_only = false);
  void LockTable();
  void UnlockTable();
  bool LockSemaphore(uint32_t n);
  bool UnlockSemaphore(uint32_t n);
  void FlushBuffers(bool force, bool trim_caches, bool blobs, bool indexes, bool data);
  void FlushOSBuffers();
  uint64_t GetTableSize();

  // ======================================================================
  // BLOB access (cursor_blobs.cpp)
  // ======================================================================
  enum BlobMode : uint8_t { kBlobRead = 1, kBlobWrite = 2, kBlobTriggerView = 3 };
  static constexpr uint32_t kMaxOpenBlobs = 128;
  uint32_t OpenBlob(int32_t field_no, uint8_t* record, bool no_request, bool temporary, bool use_table_field,
                    uint8_t mode);
  void FreeBlob(int32_t field_no, uint8_t* record, bool flag, bool use_table_field);
  void FreeAllBlobs(bool all, bool no_request = false);
  void FreeRecordBlobs(uint8_t* record);
  void OpenAllBlobs(uint8_t* record, bool use_table_field);
  void ReleaseTriggerBlobs(uint8_t* record, bool use_table_field);
  uint32_t GetBlob(int32_t field_no, const uint8_t* record, bool use_table_field, uint32_t size, uint8_t* target,
                   uint32_t offset);
  void PutBlob(int32_t field_no, uint8_t* record, bool use_table_field, uint32_t size, const uint8_t* source,
               uint32_t offset);
  void TruncateBlob(int32_t field_no, uint8_t* record, bool use_table_field, uint32_t new_size);
  uint32_t GetBlobSize(int32_t field_no, const uint8_t* record, bool use_table_field);
  void EmptyRecordBlobs(uint8_t* record);
  void AssignBlobSerials(uint8_t* record, bool use_table_field);
  bool SaveModifiedBlobs();
  void StoreBlobReferences(uint8_t* record, bool use_table_field);
  size_t OpenBlobCount() const { return blobs_.size(); }
  // The open buffer a negative reference names, else 10030.
  TBlobBuffer* ResolveBlobHandle(int32_t reference) const;

  // ======================================================================
  // Index management (cursor_indexes.cpp)
  // ======================================================================
  void AddPrimaryIndex(const IndexDescriptor& definition, bool delete_duplicates = true,
                       bool data_loss_wanted = false, bool progress_wanted = false);
  void AddSecondaryIndex(const IndexDescriptor& definition, bool delete_duplicates = true,
                         bool data_loss_wanted = false, bool progress_wanted = false);
  void DeleteIndex(std::string_view name);
  void DeleteAllIndexes();
  void SetIndexName(std::string_view name);
  void SetIndexNumber(uint8_t n);
  void RemoveIndex(uint8_t n, bool rebuild_primary, bool remove_definition);
  void ResetIndexesAfterLoss();
  void RebuildPrimaryIndex();
  bool IndexExists(std::string_view name) const;
  void SetIndexDescriptor(uint8_t n, const IndexDescriptor& definition);
  void UpdateIndexDescriptor(uint8_t n, const IndexDescriptor& definition);
  uint32_t GetSecondaryIndexCount() const;
  void SetSecondaryIndexCount(uint32_t n);
  bool IsDefaultPrimaryIndex() const;
  void BackupIndexFile(TDataDirectory* folder);
  void FinishIndexBackup(TDataDirectory* folder, bool keep_new_index, bool discard_copy);
  // After index descriptors changed: the per-index key setups are rebuilt.
  void InvalidateIndexSetups();

  // ======================================================================
  // Table structure rules and maintenance (cursor_structure.cpp)
  // ======================================================================
  void CommitBeforeMaintenance();
  void CheckExclusive() const;
  void CheckWritable() const;
  void CheckNotOpen() const;
  void CreateTable(const TableStructure& structure, bool replace_existing = false);
  void DeleteTable();
  void RenameTable(std::string_view new_name);
  void EmptyTable();
  void CopyTable(std::string_view database, std::string_view new_name, bool progress_wanted = false,
                 bool copy_indexes = true);
  int32_t OptimizeTable(std::string_view index_name, bool no_backup = false, bool progress_wanted = false);
  void ValidateTableStructure(TableStructure& structure, bool allow_computed = false) const;
  void SetFieldDescriptors(const std::vector<FieldDescriptor>& definitions, bool allow_computed);
  void PrepareFieldDescriptors();
  void RenameToBackup();
  void MoveTableTo(TDataDirectory* folder, std::string_view name);
  void EmptyIndexFile();

  // ======================================================================
  // Restructuring (cursor_restructure.cpp)
  // ======================================================================
  void AlterTable(const TableStructure& structure, bool no_backup = false, bool progress_wanted = false,
                  bool data_loss_wanted = false);
  void RenumberFields();

  // ======================================================================
  // Filters (cursor_filters.cpp)
  // ======================================================================
  // A callback filter's question: (record size, record, physical record number).
  using FilterCallback = std::function<bool(uint32_t record_size, const uint8_t* record, int32_t record_number)>;
  // An expression filter from `text` or `expression`, or a callback filter;
  // the new filter is inactive. 9482 past 64 filters, 10051 for a bad text.
  TFilter* AddFilter(std::string_view text, bool no_partial_compare = false, bool case_insensitive = false,
                     bool estimate = false, bool late = false, FilterCallback callback = {},
                     bool owns_expression = false, TExpToken* expression = nullptr);
  void DropFilter(TFilter* filter, bool no_request = false);  // null: all
  void ActivateFilter(TFilter* filter);                        // null: all
  void DeactivateFilter(TFilter* filter);                      // null: all
  bool FiltersActive() const { return filters_active_; }
  void UpdateFiltersActive();
  bool HasActiveCallbackFilter() const;
  void FreeAllFilters();
  void BuildAllFilterBitmaps();
  void RecountFiltered();
  void BuildKeyList();
  void ClearKeyList();
  bool FindInKeyList(const uint8_t* key, size_t& index) const;
  // Whether the record at `rec_no` qualifies; keeps the bitmaps current.
  bool IsRecordVisible(int32_t rec_no, const uint8_t* record);
  void RecheckRecordInFilters(int32_t rec_no, const uint8_t* record);
  void UpdateKeyListForChange(int32_t rec_no, const uint8_t* new_record, const uint8_t* old_record);
  void RemoveRecordFromFilters(int32_t rec_no);
  void RemoveFromKeyList(const uint8_t* record);
  // The bitmap natural order and filtered navigation step through.
  const TRecordsBitmap& VisibleRecords() const { return visible_; }
  bool HasKeyList() const { return !key_list_.empty() && key_list_index_ == index_no_; }

  // ======================================================================
  // Full-text index (cursor_text_index.cpp)
  // ======================================================================
  void AddRecordTextWords(int32_t record_number, const uint8_t* record);
  void ModifyRecordTextWords(int32_t record_number, const uint8_t* old_record, const uint8_t* new_record);
  void DeleteRecordTextWords(int32_t record_number, const uint8_t* record);
  void RebuildRecordTextWords(int32_t record_number, const uint8_t* record);
  void GetTextIndexParams(TLocaleStringList& stop_words, CharSet& space_chars, CharSet& include_chars);
  void SetTextIndexParams(const TLocaleStringList& stop_words, const CharSet& space_chars,
                          const CharSet& include_chars);
  void LoadTextIndexParams();
  void WriteTextIndexParams();
  bool HasTextIndex() const;

 private:
  friend class CursorTestAccess;
  friend class TFilter;

  // ---- lifecycle internals ----
  void CopyFieldDescriptors();
  void TakeReadOnlyFlags();
  ErrorArgs NameArgs() const;  // table (display name) and database

  // ---- per-index key setups and trees, built on first use ----
  struct IndexAccess {
    IndexKeys keys;
    std::unique_ptr<BTreeIndex> tree;
    bool loaded = false;
  };
  IndexAccess& Access(uint8_t n);

  // ---- navigation internals ----
  bool StepNext();
  bool StepPrior();
  void TakeEntry();  // current key, physical record from the tree position
  bool RecordInVisible(int32_t rec_no) const;

  // Ownership.
  TDataDirectory* directory_;
  TDataTable* table_ = nullptr;
  std::unique_ptr<RemoteCursorLink> remote_;
  uint32_t remote_handle_ = 0;
  bool result_cursor_ = false;

  std::string table_name_;
  std::string display_name_;

  // Cached change counters: data, index, BLOB.
  std::array<int32_t, 3> counters_{};

  // Open flag and options.
  bool open_ = false;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool cannot_change_ = false;
  bool sql_source_ = false;
  bool live_result_ = false;
  bool uncounted_open_ = false;
  bool temporary_files_ = false;
  bool repair_open_ = false;
  bool restructure_open_ = false;
  bool keep_record_ids_ = false;
  bool no_triggers_ = false;
  bool suppress_change_detection_ = false;
  bool refreshed_ = false;  // RefreshTable dropped the caches during an operation

  // Record buffers: current, old image, work, hash scratch.
  std::vector<uint8_t> current_;
  std::vector<uint8_t> old_image_;
  std::vector<uint8_t> work_;
  std::vector<uint8_t> hash_scratch_;

  // Callbacks.
  SteppedProgressCallback stepped_progress_cb_;
  LogCallback log_cb_;
  ProgressCallback progress_cb_;
  DataLostCallback data_lost_cb_;
  LoadErrorCallback load_error_cb_;

  // Position.
  BTreePosition pos_;
  int64_t logical_pos_ = 0;
  int32_t phys_rec_ = 0;
  bool bof_ = true;
  bool eof_ = true;
  std::vector<uint8_t> current_key_;  // the current entry's key (largest key size)

  // Current index.
  uint8_t index_no_ = 128;  // none until opened
  IndexKeys natural_keys_;  // natural order: no fields
  const IndexKeys* keys_ = &natural_keys_;
  BTreeIndex* tree_ = nullptr;
  std::array<IndexAccess, kIndexSlotCount> indexes_;

  // Range.
  bool range_active_ = false;
  std::vector<uint8_t> range_start_;
  std::vector<uint8_t> range_end_;
  int64_t range_first_ = 0;
  int64_t range_last_ = 0;

  // Filters.
  std::vector<std::unique_ptr<TFilter>> filters_;
  bool filters_active_ = false;
  TRecordsBitmap visible_;
  TRecordsBitmap range_bitmap_;
  std::vector<KeyListEntry> key_list_;
  uint8_t key_list_index_ = 128;
  int64_t key_list_pos_ = 0;
  int64_t filtered_count_ = 0;
  double last_activation_seconds_ = 0;

  // Field definitions.
  std::vector<FieldDescriptor> fields_;
  uint32_t record_size_ = 0;
  bool has_constraints_ = false;
  bool has_defaults_ = false;
  bool has_computed_ = false;
  bool has_autoinc_ = false;
  bool calculating_ = false;

  // Locale.
  uint32_t locale_id_ = 0;

  // Full-text parameters.
  TLocaleStringList stop_words_;
  CharSet space_chars_{};
  CharSet include_chars_{};
  bool text_params_loaded_ = false;
  bool text_params_changed_ = false;

  // Open BLOB buffers.
  std::vector<std::unique_ptr<TBlobBuffer>> blobs_;
  uint32_t blob_read_ahead_ = 0;

  // Repair: record IDs met while checking.
  std::vector<int32_t> repair_ids_;
};

}  // namespace kvdb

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
//   table_import_export.{h,cpp}  delimited text import and export
//   table_stream.{h,cpp}    tables saved to and loaded from streams
//   table_repair.{h,cpp}    verification and repair
//   table_upgrade.{h,cpp}   tables of older formats brought to the current one
//   filter.{h,cpp}, filter_evaluation.{h,cpp}, condition_optimiser.{h,cpp}
//                           filters, their evaluation into bitmaps, conditions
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
#include "engine/cursor/blob_buffer_set.h"
#include "engine/cursor/btree.h"
#include "engine/cursor/cursor_callbacks.h"
#include "engine/cursor/cursor_options.h"
#include "engine/cursor/filter_set.h"
#include "engine/cursor/index_key.h"
#include "engine/cursor/remote_cursor_link.h"
#include "engine/cursor/table_structure.h"
#include "engine/cursor/text_index_state.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/index_file.h"

namespace kvdb {

class TDataTable;
class TTextKeyBatch;
class TDataSession;
class TBlobBuffer;
class TFilter;
class TExpToken;
class TServerThread;
struct RepairWalkState;

// Status codes of the reading operations.
constexpr uint16_t kStatusOk = 0;

// What a read-side operation learned about the table while it ran.
enum class ReadDirectionHint : uint8_t { kNone = 0, kForward = 1, kBackward = 2 };

// How a cursor's flush goes: which files its change touched (their headers
// are written, or only marked while the cursor holds the table exclusively),
// `force` to write even then, and the caches trimmed afterwards.
struct CursorFlushOptions {
  TableFiles changed;
  bool force = false;
  bool trim_caches = false;
};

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
  bool TemporaryFiles() const { return temporary_files_; }
  void SetRepairOpen(bool on) { repair_open_ = on; }
  void SetRestructureOpen(bool on) { restructure_open_ = on; }
  void SetKeepRecordIDs(bool on) { keep_record_ids_ = on; }
  // A table whose rows are stored without their record hash (the hash bytes
  // zero): a statement's result or work table that no index keys on the
  // hash. A reader that asks for the hash (the RecordHash field, a filter on
  // it, the compare of a refresh, a stream of the records) gets it computed
  // from the record, so it never sees a stale one; rows nobody asks about
  // never pay for it.
  void SetRecordHashUnused(bool on) { record_hash_unused_ = on; }
  bool RecordHashUnused() const { return record_hash_unused_; }
  void SetNoTriggers(bool on) { no_triggers_ = on; }
  void SetSuppressChangeDetection(bool on) { suppress_change_detection_ = on; }
  bool IsExclusive() const { return exclusive_; }
  bool IsReadOnly() const { return read_only_; }
  bool TableCannotChange() const { return cannot_change_; }
  bool IsSqlSource() const { return sql_source_; }
  bool IsLiveResult() const { return live_result_; }
  bool KeepRecordIDs() const { return keep_record_ids_; }
  bool NoTriggers() const { return no_triggers_; }
  // The record component handed to trigger and record-error handlers: made
  // by the components on first need, kept until the cursor closes.
  AttachedComponent* GetTriggerRecord() const { return trigger_record_.get(); }
  void SetTriggerRecord(std::unique_ptr<AttachedComponent> record) { trigger_record_ = std::move(record); }

  void OpenCursor(bool keep_request_lock = false);
  void CloseCursor(bool discard = true);
  bool IsOpen() const { return open_; }
  void Refresh();
  void Resynchronize();
  // Resynchronize for a caller that goes to the first record next: the
  // counters and the range are brought up to date without finding the
  // current record again.
  void ResynchronizeToBegin();

  TDataDirectory* GetDirectory() const { return directory_; }
  TDataTable* GetTable() const { return table_; }
  TDataSession* GetSession() const;
  bool IsRemote() const { return remote_ != nullptr; }
  RemoteCursorLink* Remote() const { return remote_.get(); }
  uint32_t RemoteHandle() const { return remote_handle_; }
  void SetRemoteHandle(uint32_t handle) { remote_handle_ = handle; }
  // What the server last told a remote cursor about its position: the
  // record numbers, the count and the bookmark are answered from it (the
  // table's counters go to the remote table, the two ends to IsBOF/IsEOF).
  struct RemotePosition {
    int32_t record_number = 0;
    int32_t physical_record_number = 0;
    int32_t record_count = 0;
    std::vector<uint8_t> bookmark;
  };
  const RemotePosition& RemoteState() const { return remote_state_; }
  void SetRemoteState(RemotePosition state, bool bof, bool eof);
  // The same from the parts of a reply, reusing the kept bookmark's room
  // (a read-ahead sets the state once per record).
  void SetRemoteState(int32_t record_number, int32_t physical_record_number, int32_t record_count,
                      const uint8_t* bookmark, size_t bookmark_size, bool bof, bool eof);
  // How many records one remote read of the next or prior record brings
  // (at least 1); the dataset components raise it for scrolling.
  void SetRecordsPerRemoteBlock(int32_t n) { records_per_remote_block_ = n < 1 ? 1 : n; }
  int32_t RecordsPerRemoteBlock() const { return records_per_remote_block_; }
  // A remote cursor takes the layout of the table the server described (the
  // remote table holds its headers and definitions by now) and stands on
  // index `index_no` (255: natural order). The definitions went through the
  // same checks as those read from a file.
  void InstallRemoteLayout(uint8_t index_no);
  // The record the server sent last, kept as the current record.
  void SetRemoteCurrentRecord(const uint8_t* record);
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
  // Whether a read begun with BeginRead is open: the table cannot change
  // under the cursor until it ends.
  bool ReadHeld() const { return read_nesting_ > 0; }
  bool AcquireReadLock();
  // The table's read lock taken ahead of a BeginRead to come (which then
  // takes it over without a system call), where BeginRead would take one;
  // DropReadLockAhead gives back what no BeginRead took over.
  bool TakeReadLockAhead();
  void DropReadLockAhead();
  void BeginWrite();
  void EndWrite();
  bool InTransaction() const;
  void RefreshRangeAndFilters();
  // Runs the local work of a filter operation inside a read operation that
  // the caller began. A miss that finds the table changed by another process
  // drops the cache under the work, and what it built belongs to the table as
  // it was: range, filters and position are then built again from the table
  // as it is now.
  void RunFilterWork(const std::function<void()>& work);
  void UpdateFiltersForChange(int32_t rec_no, const uint8_t* new_record, const uint8_t* old_record);
  void UpdateFiltersForDelete(int32_t rec_no, const uint8_t* record);

  // ---- callbacks ----
  void SetSteppedProgressCallback(SteppedProgressCallback cb) { stepped_progress_cb_ = std::move(cb); }
  void SetLogCallback(LogCallback cb) { log_cb_ = std::move(cb); }
  void SetProgressCallback(ProgressCallback cb) { progress_cb_ = std::move(cb); }
  void SetDataLostCallback(DataLostCallback cb) { data_lost_cb_ = std::move(cb); }
  bool HasDataLostCallback() const { return bool(data_lost_cb_); }
  bool HasProgressCallback() const { return bool(progress_cb_); }
  void SetLoadErrorCallback(LoadErrorCallback cb) { load_error_cb_ = std::move(cb); }
  void DoSteppedProgress(const std::string& text, int percent);
  void DoLog(const std::string& text);
  void DoProgress(int percent);
  void DoDataLost(TDataLossCause cause, const std::string& context, bool& continue_, bool& stop_asking);
  // Sets `action` (0 fail, 1 abort, 2 retry) through the stream-load callback.
  void DoLoadError(int32_t record_number, const uint8_t* record, uint8_t& action, bool retry,
                   LoadErrorOperation operation, const std::exception_ptr& error, const uint8_t* record_before);
  // Reports percent = step / total, rounded, whenever it reached the last
  // reported value plus the progress step; Finish reports 100 unless it was last.
  struct ProgressMeter {
    TDataCursor* cursor;
    int last = -1;
    void Step(uint64_t done, uint64_t total);
    void Finish();
  };
  // Named steps of a long operation (repair, upgrade): Start reports the
  // step's text at 0, At the percent done whenever it passed the last
  // reported value by the progress step (never 100), End reports 100.
  struct SteppedProgressMeter {
    TDataCursor& cursor;
    std::string text;
    int last = 0;
    void Start(const std::string& step_text);
    void At(uint64_t done, uint64_t total);
    void End() { cursor.DoSteppedProgress(text, 100); }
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
  DataFileHeader ClosedTableHeader();  // GetDataHeader, decoded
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
  const FieldDescriptor& GetFieldDescriptor(int32_t field_no) const {
    // A result's columns are read field by field for every row.
    if (field_no >= 1 && size_t(field_no) <= fields_.size() && !restructure_open_) return fields_[size_t(field_no) - 1];
    return OtherFieldDescriptor(field_no);
  }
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
  // Where GetFieldValue finds field `field_no` in a record buffer: its
  // not-null byte at `offset`, then `bytes` value bytes. False for a field
  // read another way (RecordID, RecordHash, restructure-open numbering).
  bool FieldPlace(int32_t field_no, uint32_t& offset, uint32_t& bytes) const;
  // The field's value bytes (data size; 4 for a BLOB reference); is_null set.
  void GetFieldValue(int32_t field_no, const uint8_t* buffer, bool& is_null, uint8_t* value) const;
  void GetTableFieldValue(int32_t field_no, const uint8_t* buffer, bool& is_null, uint8_t* value) const;
  // `value` null sets NULL. `flag` is the not-null byte's inverse for an open
  // BLOB buffer handle.
  void SetFieldValue(int32_t field_no, uint8_t* buffer, bool handle_is_null, bool allow_computed, const uint8_t* value);
  void SetTableFieldValue(int32_t field_no, uint8_t* buffer, bool handle_is_null, bool allow_computed,
                          const uint8_t* value);
  void CalculateFields(uint8_t* buffer);
  bool HasComputedFields() const { return has_computed_; }
  bool HasConstraints() const { return has_constraints_; }
  bool HasDefaults() const { return has_defaults_; }
  bool HasAutoIncField() const { return has_autoinc_; }
  const IndexDescriptor& GetIndexDef(uint8_t index_no) const;
  void DiscardBuffers(const TableDiscardOptions& options);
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
  // GetNextRecord for a walk that holds its table's read (ReadHeld) for a
  // statement that changes nothing while it walks: a step that stays in a
  // cached leaf (or goes to the next slot in natural order) onto a record the
  // cache, the held window or the last gather (GatherRecords) holds takes it
  // from there, as StepInCache does for a table no other session can change.
  uint16_t GetNextGatheredRecord(uint8_t* buffer);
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
  // Server side: after a block of records the server's cursor stands ahead of
  // its client, so the next request synchronises again.
  void ClearPositionSynchronised() { position_synced_ = false; }
  bool PositionSynchronised() const { return position_synced_; }

  // Internal steps shared with search, changes and filters.
  void SettlePosition(int mode);  // 0 or 1 forward, 2 backward
  void LoadCurrentRecord(ReadDirection direction);
  void LoadPhysicalRecord(int32_t n);
  void MoveBy(int32_t count);
  void ClearPosition();
  bool GoFirstEntry();
  bool GoLastEntry();
  bool GoKeyListEdge(bool last);
  bool TakeEdgeEntry(const BTreePosition& p, bool forward);

  // ======================================================================
  // Key search, ranges and positioning (cursor_search.cpp)
  // ======================================================================
  bool SeekKey(const uint8_t* key, bool nearest, bool keep_bof_eof = false);
  bool SeekExactKey(const uint8_t* key);
  bool SeekListedKey(const uint8_t* key);
  bool FindKeyRecord(const uint8_t* record, uint8_t* record_out);
  bool FindNearestKeyRecord(const uint8_t* record, int32_t field_count);
  // A cursor whose place is asked after every search (a server's cursor
  // sends it with each reply) has its key lookups count the place on their
  // way down the index instead of in a second descent.
  void CountSearchPlaces(bool on) { count_search_places_ = on; }
  // `raw_key`: `record_or_key` is a key, else a record to build it from.
  bool Find(bool raw_key, const uint8_t* record_or_key, uint8_t* record_out, uint16_t partial_length, bool nearest,
            int32_t field_count);
  bool Locate(uint16_t field_count, const int16_t* field_numbers, const uint8_t* record, uint8_t* record_out,
              uint16_t partial_length, bool case_insensitive);
  bool FindIndexForFields(uint16_t field_count, const int16_t* field_numbers, uint8_t& index_no, bool match_options,
                          bool case_insensitive);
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

  // ---- records read ahead of a walk along the current index ----
  // The record numbers of the index's entries from the first key not before
  // `from` (after it, with `after`) up to the last key not after `to`, at
  // most `most` of them, appended to `numbers` in key order, the key of the
  // last one taken into `last` (key length bytes); with `past`, the number
  // of the first entry after `to` too (a walk reads it to find the end).
  // Reads no record and leaves the cursor where it stands. True when it
  // stopped at `most` with entries in the range left.
  bool CollectIndexEntries(const uint8_t* from, bool after, const uint8_t* to, uint32_t most, bool past,
                           std::vector<uint32_t>& numbers, uint8_t* last);
  // The record numbers of the entries of whole keys i from `first` to
  // `count` - 1, one after another at `keys` (KeyLength() bytes each),
  // ascending, of a unique current index: up to
  // `most` numbers, none for a key the index does not hold. A key in the
  // leaf of the one before, or in the leaf after, is searched there, one
  // further away from the root, so that neighbouring keys share the path.
  // Reads no record and leaves the cursor where it stands; answers the
  // first i not looked at.
  // With `found`, the i of each number too.
  size_t CollectKeyEntries(size_t first, size_t count, const uint8_t* keys, uint32_t most,
                           std::vector<uint32_t>& numbers, std::vector<size_t>* found = nullptr);
  // Stands on the entry of whole key `key` of the current (unique) index
  // whose record a walk of the index found to be `number`, and copies the
  // record into `record_out`, without a search: the cursor stands as a
  // search for the key leaves it, its place in the index looked up only
  // when a step or a count needs it. False, the position left to a search,
  // when the record is gone, carries another key, is hidden by the cursor's
  // filters, range or key list, or the table changed meanwhile.
  // With `field_image`, for an index of one field of a whole-number type,
  // which alone makes its key: the record carries the key when that field's
  // stored bytes (not-null byte and value, `field_bytes` at `field_offset`)
  // are `field_image`, looked at without building the record's key.
  bool TakeKeyedRecord(const uint8_t* key, int32_t number, uint8_t* record_out, const uint8_t* field_image = nullptr,
                       uint16_t field_offset = 0, uint16_t field_bytes = 0);
  // TakeKeyedRecord with `field_image` for a reader that holds the table's
  // read (ReadHeld): the record is taken where memory holds it (the cache,
  // the held window or the last gather), without a load, and the key is
  // built from it. False, nothing changed, when memory does not hold it, or
  // it is gone or carries other bytes there; and wherever TakeKeyedRecord
  // would refuse it (filters, range, key list).
  bool TakeHeldRecord(int32_t number, const uint8_t* field_image, uint16_t field_offset, uint16_t field_bytes,
                      uint8_t* record_out);
  // Reads the records `numbers` (any order; sorted in place) ahead of the
  // steps that will load them, in file order and a few system reads for
  // records close together, instead of one read per record; up to
  // `image_bytes` of records are kept.
  void GatherRecords(std::vector<uint32_t>& numbers, uint32_t image_bytes = TBufferedFile::kGatherBytes);
  // A walk in physical order under filters: gathers up to `most` of the
  // shown records after the current one (nothing in any other order).
  void GatherShownAhead(uint32_t most);
  bool CurrentRecordMatchesKey(const uint8_t* key, uint16_t length);

  // ======================================================================
  // Index keys of the current index (cursor_search.cpp)
  // ======================================================================
  uint8_t CurrentIndexNumber() const { return index_no_; }
  const IndexKeys& Keys() const { return *keys_; }
  uint16_t KeyLength() const { return keys_->KeyLength(); }
  // Makes `n` the current index without re-positioning (natural order: 255).
  void SelectIndex(uint8_t n);
  // The same on this side only (a remote cursor's server changed already).
  void SelectLocalIndex(uint8_t n);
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
  // A new record: zeros and the table's defaults.
  void InitRecord(uint8_t* buffer);
  // 9732, then 9730 / 9731, for the first field that breaks its constraint.
  void CheckConstraints(const uint8_t* buffer);
  // Whether `value` passes the limit (`which` 1 minimum, 2 maximum).
  bool CompareWithLimit(const std::string& limit, int which, const FieldDescriptor& field, const uint8_t* value);
  void AssignAutoIncValues(uint8_t* buffer, bool after_write);
  void AssignRecordID(uint8_t* buffer, bool after_write);
  void ComputeRecordHash(const uint8_t* buffer, Digest16& digest);
  // The record hash of `record` (a record of this table) as readers see it:
  // the stored one, or computed now where the table stores none.
  Digest16 RecordHashOf(const uint8_t* record) const;
  void AppendRecord(uint8_t* buffer, const RecordAppendOptions& options = {});
  // Right after AppendRecord: when the append left the cursor on the new
  // record, placed by its key, and no trigger ran, copies that record into
  // `buffer` as a read of the current record gives it and answers true
  // (once); otherwise false, and the caller reads it.
  bool TakeAppendedRecord(uint8_t* buffer);
  // The records the next appends of `count` record buffers in a row will
  // write, one after the other in `records` (counters as those appends would
  // give them, if each succeeds and nobody else appends between), and their
  // digests, computed together many at a time: the hints for those appends.
  // False where appends compute no digest here (a remote cursor, a table
  // that stores none).
  bool PrepareAppendDigests(const uint8_t* const* buffers, size_t count, std::vector<uint8_t>& records,
                            std::vector<Digest16>& digests);
  void ModifyRecord(uint8_t* buffer, const RecordModifyOptions& options = {});
  void DeleteRecord(uint8_t* buffer, bool reposition = true);
  void CancelRecord();
  // Removes a record a new unique index refused (keys of every index but
  // `skip_index`, count, words, BLOBs, slot); the caller holds the table and
  // flushes. `record` may be the slot's own pinned buffer.
  void RemoveRecord(int32_t record_number, const uint8_t* record, int skip_index);
  // Append, modify and delete take back what they wrote when they fail before
  // the record is complete, so a retry by the record-error handler writes it
  // once; after that point a retry reruns only a failed after-trigger.
  // A record-error handler's abort raises EAbort (engine_error.h).
  void LockRecord(int32_t record_number);
  void UnlockRecord(int32_t record_number, bool local_only = false);
  void LockTable();
  void UnlockTable();
  bool LockSemaphore(uint32_t n);
  bool UnlockSemaphore(uint32_t n);
  void FlushBuffers(const CursorFlushOptions& options);
  void FlushOSBuffers();
  uint64_t GetTableSize();

  // ======================================================================
  // BLOB access (cursor_blobs.cpp)
  // ======================================================================
  using enum BlobMode;
  static constexpr uint32_t kMaxOpenBlobs = kMaxOpenBlobBuffers;
  uint32_t OpenBlob(int32_t field_no, uint8_t* record, const BlobOpenOptions& options);
  void FreeBlob(int32_t field_no, uint8_t* record, bool no_request, bool use_table_field);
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
  // The whole contents of the BLOB the field names, read through a temporary
  // buffer that is released again, also when the read fails.
  void ReadWholeBlob(int32_t field_no, uint8_t* record, bool use_table_field, std::vector<uint8_t>& contents);
  // The same contents read straight from the stored chain (or the open
  // buffer the field names) into `contents`, with no buffer opened and the
  // record left as it is; a local cursor's only.
  void ReadBlobContents(int32_t field_no, const uint8_t* record, bool use_table_field, std::vector<uint8_t>& contents);
  // Write-back at post, in this order: [EmptyRecordBlobs for a delete or a
  // removal,] AssignBlobSerials, SaveModifiedBlobs, StoreBlobReferences,
  // FreeAllBlobs(false). Only the BLOBs that the posted record's fields name
  // are written: AssignBlobSerials picks them, the other two act on that set.
  void EmptyRecordBlobs(uint8_t* record);
  // A modify's BLOB fields that the record no longer names (set NULL without
  // a buffer) while the stored record still holds their chains: each gets a
  // temporary emptied buffer on the stored chain, so that the write-back
  // frees the chain and the full-text words go with it. Answers the handles
  // opened, which a post that fails gives back with DiscardBlobBuffers.
  std::vector<uint32_t> EmptyDroppedBlobs(const uint8_t* stored, uint8_t* record);
  void DiscardBlobBuffers(const std::vector<uint32_t>& handles);
  void AssignBlobSerials(uint8_t* record, bool use_table_field);
  bool SaveModifiedBlobs();
  void StoreBlobReferences(uint8_t* record, bool use_table_field);
  // 8963 when a BLOB field of the record to be posted names a chain of
  // another record (an open buffer loaded for another record, or a block
  // reference that is not the stored record's own). Changes nothing, so a
  // post calls it before it writes anything; AssignBlobSerials checks again.
  void CheckBlobReferences(const uint8_t* record, bool use_table_field) const;
  size_t OpenBlobCount() const { return blob_set_.Count(); }
  // The open buffers themselves (the remote protocol sends their contents).
  const BlobBufferSet& BlobBuffers() const { return blob_set_; }
  // The open buffer a negative reference names, else 10030.
  TBlobBuffer* ResolveBlobHandle(int32_t reference) const;

  // ======================================================================
  // Index management (cursor_indexes.cpp)
  // ======================================================================
  void AddPrimaryIndex(const IndexDescriptor& definition, const IndexAddOptions& options = {});
  void AddSecondaryIndex(const IndexDescriptor& definition, const IndexAddOptions& options = {});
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
  // After the index file was emptied with its definitions kept: the key
  // setups stay, the trees forget the pages they knew.
  void ForgetIndexPages();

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
  void CopyTableSettings(TableStructure& s);
  void ValidateTableStructure(TableStructure& structure, bool allow_computed = false) const;
  void ValidateFieldDefs(std::vector<FieldDescriptor>& definitions, bool allow_computed, bool assign_offsets) const;
  void ValidateIndexDefs(TableStructure& structure) const;
  static uint32_t CalcIndexPageSize(const std::vector<FieldDescriptor>& fields, const IndexDescriptor& primary,
                                    const std::vector<IndexDescriptor>& secondary);
  void SetFieldDescriptors(const std::vector<FieldDescriptor>& definitions, bool allow_computed);
  void PrepareFieldDescriptors();
  void RenameToBackup();
  void MoveTableTo(TDataDirectory* folder, std::string_view name);
  void EmptyIndexFile();

  // ======================================================================
  // Restructuring (cursor_restructure.cpp)
  // ======================================================================
  void AlterTable(const TableStructure& structure, const AlterOptions& options = {});
  void RenumberFields();
  // Adds the keys of the deferred indexes of every active record, sorted.
  void BuildDeferredKeys();
  // From BeginCollectingKeys on, an append gathers its record's keys instead
  // of inserting them one descent at a time; EndCollectingKeys puts them into
  // their indexes, sorted, in one pass per index. Meanwhile the indexes do not
  // show the appended records: for a table nothing reads or changes while it
  // is filled, such as a canned result during its generation.
  void BeginCollectingKeys();
  void EndCollectingKeys();
  // While collecting: room for the keys of about `rows` appends in all,
  // taken at once (the caller knows how many rows are coming).
  void ReserveCollectedKeys(size_t rows);
  bool CollectingKeys() const { return collecting_keys_; }
  // Whether a field or an index definition differs in what its stored values
  // or keys depend on (names and descriptions alone do not count). 9985 for
  // an index field number that names none of `new_fields`.
  static bool FieldDefChanged(const FieldDescriptor& present, const FieldDescriptor& next);
  bool IndexDefChanged(const IndexDescriptor& present, const IndexDescriptor& next,
                       const std::vector<FieldDescriptor>& new_fields) const;
  // Index field numbers replaced by the positions of those fields.
  void MapIndexFieldsToPositions(IndexDescriptor& index) const;

  // Delimited text import and export (table_import_export.cpp). `fields`
  // names the field of each column in order; an entry numbered 0 is a column
  // without a field. The import appends through AppendRecord and returns the
  // records appended; the export walks the cursor in its current order and
  // returns the records written.
  uint32_t ImportTable(std::string_view file_name, char delimiter, bool progress_wanted, bool read_headers,
                       char decimal_separator, std::string_view time_format, std::string_view date_format,
                       const std::vector<FieldDescriptor>& fields);
  uint32_t ExportTable(std::string_view file_name, char delimiter, bool progress_wanted, bool write_headers,
                       char decimal_separator, std::string_view time_format, std::string_view date_format,
                       const std::vector<FieldDescriptor>& fields);

  // ======================================================================
  // Filters (cursor_filters.cpp)
  // ======================================================================
  using FilterCallback = kvdb::FilterCallback;
  // An expression filter from `text` or `expression`, or a callback filter;
  // the new filter is inactive. 9482 past 64 filters, 10051 for a bad text.
  TFilter* AddFilter(std::string_view text, const FilterAddOptions& options = {});
  void DropFilter(TFilter* filter, bool no_request = false);  // null: all
  void ActivateFilter(TFilter* filter);                       // null: all
  void DeactivateFilter(TFilter* filter);                     // null: all
  bool FiltersActive() const { return filter_set_.active; }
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
  const TRecordsBitmap& VisibleRecords() const { return filter_set_.visible; }
  bool HasKeyList() const { return filter_set_.HasKeyListFor(index_no_); }
  // Local only: the constants a filter took from an outer record are
  // evaluated again for the outer record now current, and the filter rebuilt.
  void ReevaluateFilter(TFilter* filter, const struct FoldSettings& outer);
  void BuildFilterBitmap(TFilter* filter);
  void BuildRangeBitmap();
  int64_t FilteredCount() const { return filter_set_.filtered_count; }
  double LastActivationSeconds() const { return filter_set_.last_activation_seconds; }
  size_t FilterCount() const { return filter_set_.list.size(); }
  // The first callback filter of the list, else null (the server of a remote
  // cursor asks it about records).
  TFilter* FirstCallbackFilter() const;
  // Condition optimiser (condition_optimiser.cpp): levels 0 not optimised,
  // 1 partly, 2 answered from indexes; with `estimate` rows and costs too.
  uint8_t EstimateCondition(TExpToken* node, bool estimate);
  static uint8_t GetAndOptimizeLevel(uint8_t a, uint8_t b);
  static uint8_t GetOrOptimizeLevel(uint8_t a, uint8_t b);
  bool ReorderAndOperands(TExpToken* root, bool estimate);
  // The cheapest index whose first field is `field_no` becomes current.
  bool ChooseIndexForField(int32_t field_no, bool case_insensitive, bool any_case);

  // ======================================================================
  // Full-text index (cursor_text_index.cpp)
  // ======================================================================
  // Record upkeep (local cursors, under the record operation's write lock).
  // Each does nothing for a table without a full-text index. Modify removes
  // the old words' keys under the old record's ID and adds the new words'
  // keys under the new record's ID; true when any key changed.
  void AddRecordTextWords(int32_t record_number, const uint8_t* record);
  bool ModifyRecordTextWords(int32_t record_number, const uint8_t* old_record, const uint8_t* new_record);
  void DeleteRecordTextWords(int32_t record_number, const uint8_t* record);
  void RebuildRecordTextWords(int32_t record_number, const uint8_t* record);
  // Whether every non-stop word of the record's indexed fields has its key
  // naming this record.
  bool CheckRecordTextWords(int32_t record_number, const uint8_t* record);
  // Parameters: loaded once per cursor (the table's page chain, else the
  // engine's defaults); Set marks them changed, Write stores changed ones.
  void GetTextIndexParams(TLocaleStringList& stop_words, CharSet& space_chars, CharSet& include_chars);
  void SetTextIndexParams(const TLocaleStringList& stop_words, const CharSet& space_chars,
                          const CharSet& include_chars);
  void LoadTextIndexParams();
  void WriteTextIndexParams();
  // Loads the parameters first.
  const TLocaleStringList& GetTextIndexStopWords();
  CharSet GetTextIndexSpaceChars();
  CharSet GetTextIndexIncludeChars();
  // Marks the loaded parameters changed so that closing writes them again
  // (after the index file was emptied or rebuilt).
  void MarkTextIndexParamsChanged() { text_.params_changed = true; }
  bool HasTextIndex() const;
  bool IsTextIndexField(int32_t field_no) const;
  bool IsTextStopWord(std::string_view word);
  // The words of `text` by the table's parameters and locale (sorted, no
  // duplicates, occurrence counts as objects; each word offered to the
  // engine's word filter). The text filter is the caller's to apply.
  void ExtractWords(std::string_view field_name, bool wildcards_allowed, TLocaleStringList& words,
                    std::string_view text);
  // The 68-byte key of `word` of field `field_no` in the record `record_id`.
  void BuildTextKey(int32_t field_no, std::string_view word, int32_t record_id, uint8_t* key) const;
  // Per field.
  void AddTextWords(int32_t field_no, std::string_view field_name, int32_t record_number, int32_t record_id,
                    std::string_view text);
  bool ModifyTextWords(int32_t field_no, std::string_view field_name, int32_t record_number, int32_t old_record_id,
                       int32_t new_record_id, std::string_view old_text, std::string_view new_text);
  void DeleteTextWords(int32_t field_no, std::string_view field_name, int32_t record_id, std::string_view text);
  bool CheckTextWords(int32_t field_no, std::string_view field_name, int32_t record_number, int32_t record_id,
                      std::string_view text);
  // Text tests of TEXTSEARCH and TEXTOCCURS on one value: `text` is the
  // column's value over the length the function passes, `search` the words
  // searched for (a word may end in "*": a prefix).
  bool TextSearch(int32_t field_no, std::string_view field_name, std::string_view text, std::string_view search);
  uint32_t TextOccurs(int32_t field_no, std::string_view field_name, std::string_view text, std::string_view search);
  // TEXTSEARCH answered from the full-text index: `result` (sized to the
  // physical record count) gets the records holding every non-stop word of
  // `search` in field `field_no`. The current index is not changed. Nothing
  // is set when no non-stop word remains or the field is not indexed.
  void TextIndexSearch(int32_t field_no, std::string_view field_name, std::string_view search, TRecordsBitmap& result);

  // ======================================================================
  // Table streams (table_stream.cpp)
  // ======================================================================
  // Mode 0: the cursor's records in its order, appended with new identity;
  // 1: the same with their physical numbers, IDs and hashes kept; 2: every
  // slot whose status is not 0, applied as a change set (append, update,
  // delete). Load errors are 11312; a bad stream changes nothing.
  void SaveToStream(std::vector<uint8_t>& stream, bool progress_wanted = false, uint8_t mode = 0);
  void LoadFromStream(const uint8_t* stream, size_t size, bool load_error_handler_set = false,
                      bool progress_wanted = false, uint8_t mode = 0);

  // ======================================================================
  // Repair, verification and upgrade (table_repair.cpp, table_upgrade.cpp)
  // ======================================================================
  // Checks the closed table and, unless `verify_only`, mends it; true when
  // nothing was found (RepairOptions).
  bool RepairTable(const RepairOptions& options);
  struct HeaderCheck {
    bool data_ok = true;
    bool blob_ok = true;  // also true without BLOB fields
    bool index_ok = true;
  };
  HeaderCheck RepairHeaders(bool verify_only);
  // Walks the chain at `first_block` (0: nothing to check); repairing may cut
  // it or set `first_block` to 0. False when anything was reported.
  bool VerifyBlobChain(int32_t& first_block, const BlobChainCheck& check);
  // Binary search of the record IDs met so far: found, or where it belongs.
  bool FindRecordID(int32_t record_id, size_t& position) const;
  // The BLOB blocks a repair's chain checks may follow: those the header
  // counts and the file really holds.
  uint32_t RepairBlobBlockCount() const;
  // Converts a table of an older format (versions 0-5) into the current one;
  // the cursor names the table and is closed. The flags go on to the repair
  // that ends the upgrade (flag 1: owner stamping, flag 2: rebuild indexes).
  void UpgradeTable(uint8_t flag1 = 0, uint8_t flag2 = 0);
  // A minimum, maximum or default text of versions 0-4, written in the
  // table's locale, in the canonical form of today's definitions.
  std::string ConvertDefaultText(const std::string& text, uint8_t data_type) const;
  // Copies of the open table's 512-byte index and BLOB headers (nothing when
  // the table is not open, or for the BLOB header when it has no BLOB fields).
  void GetIndexHeader(uint8_t* header) const;
  void GetBlobHeader(uint8_t* header) const;
  // Header values of a restructured table, handed to the open table.
  void SetTableHeaderInfo(const TableDefinition& header_values);

  // ---- what the repair and upgrade runs work through ----
  // Takes the open table's field list and record size again and sizes the
  // record buffers to it (after a header check derived the layout anew).
  void TakeTableLayout();
  // The state of the repair running on this cursor, made on first use and
  // dropped when the repair ends (table_repair.h).
  RepairWalkState& RepairWalk();
  // Full-text keys CheckTextWords found in place since the last clearing.
  uint64_t TextKeysChecked() const { return text_.keys_checked; }
  void ClearTextKeysChecked() { text_.keys_checked = 0; }
  // Default texts of an older table are read in that table's own locale.
  void SetLocaleID(uint32_t locale_id) { locale_id_ = locale_id; }
  // Hands the log and progress callbacks to a cursor doing part of the work.
  void ShareProgressCallbacks(TDataCursor& other) const;
  ErrorArgs NameArgs() const;  // table (display name) and database

 private:
  friend class CursorTestAccess;
  friend class TFilter;

  // ---- lifecycle internals ----
  void CopyFieldDescriptors();
  void TakeReadOnlyFlags();
  // The open table's layout, as an open or a remote cursor's layout takes it:
  // read-only flags, locale, fields, record and key buffers; every index
  // setup dropped, no position, no range, no active filter.
  void InstallTableLayout();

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
  RemotePosition remote_state_;
  int32_t records_per_remote_block_ = 1;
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
  // Indexes (bit n: index n, bit 31: the full-text words) whose keys record
  // appends leave out: a table copy builds them afterwards in key order
  // (BuildDeferredKeys). Only indexes that can refuse no record qualify.
  uint32_t deferred_keys_ = 0;
  // The keys gathered since BeginCollectingKeys, by index slot.
  std::array<std::unique_ptr<SortedKeyRun>, kIndexSlotCount> collected_keys_;
  // Small runs of the last collection, emptied, taken up by the next one (a
  // canned result collects at every execution).
  std::array<std::unique_ptr<SortedKeyRun>, kIndexSlotCount> spare_keys_;
  uint32_t collected_slots_ = 0;  // bit n: collected_keys_[n] gathers keys
  // The key setup of each collecting index, looked up once for the run.
  std::array<const IndexKeys*, kIndexSlotCount> collected_setups_{};
  bool collecting_keys_ = false;
  bool collected_words_ = false;  // the table has a full-text index
  // A table without a journal keeps one write scope over its collected
  // appends (taken by the first, ended by EndCollectingKeys), and marks its
  // headers changed once then, not once a row.
  bool collect_write_held_ = false;
  bool collect_rows_unmarked_ = false;
  bool collect_blobs_unmarked_ = false;  // and some wrote BLOBs
  bool keep_record_ids_ = false;
  bool record_hash_unused_ = false;
  bool no_triggers_ = false;
  std::unique_ptr<AttachedComponent> trigger_record_;
  bool suppress_change_detection_ = false;
  bool refreshed_ = false;  // RefreshTable dropped the caches during an operation

  // Record buffers: current, old image, work, hash scratch.
  std::vector<uint8_t> current_;
  std::vector<uint8_t> old_image_;
  std::vector<uint8_t> work_;
  mutable std::vector<uint8_t> hash_scratch_;
  std::vector<uint32_t> gather_numbers_;  // GatherShownAhead's batch
  void ReadRecordHash(const uint8_t* buffer, bool& is_null, uint8_t* value) const;

  // Callbacks.
  SteppedProgressCallback stepped_progress_cb_;
  LogCallback log_cb_;
  ProgressCallback progress_cb_;
  DataLostCallback data_lost_cb_;
  LoadErrorCallback load_error_cb_;

  // Position.
  BTreePosition pos_;
  // The current entry came from the key list and `pos_` does not name it yet.
  bool pos_pending_ = false;
  // Set by a search that only wants the entry (a key lookup): the descent
  // does not sum the counts to the entry's place, GetRecordNumber does when
  // asked.
  bool uncounted_seek_ = false;
  bool count_search_places_ = false;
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
  // What StepInCache keeps between its steps: the leaf it stepped in and
  // the run of record images around the record it read (each checked
  // against its file's cache stamp before use).
  BTreeIndex::LeafHint leaf_hint_;
  TDataFile::RecordRun record_run_;

  // Range.
  bool range_active_ = false;
  std::vector<uint8_t> range_start_;
  std::vector<uint8_t> range_end_;
  int64_t range_first_ = 0;
  int64_t range_last_ = 0;

  // Filters, the records they show, the key list and the rank (filter_set.h).
  FilterSet filter_set_;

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

  // The full-text parameters, what derives from them and the scratch of
  // record upkeep (text_index_state.h).
  TextIndexState text_;

  // Open BLOB buffers and the write-back list of a post (blob_buffer_set.h).
  BlobBufferSet blob_set_;

  // The running repair's record IDs and chain marks.
  std::unique_ptr<RepairWalkState> repair_walk_;

  // ---- filters internals ----
  friend class FilterEvaluator;
  friend class ConditionOptimiser;
  friend class FilterColumnSource;
  // The filter set's evaluation scratch, made on first use.
  struct FilterWorkspace& FilterWork();
  TFilter* FindFilter(TFilter* filter);  // 10050 when not in the list
  uint8_t PrepareFilterBitmap(TFilter* filter, uint32_t physical);
  void RebuildNarrowedFilters(TFilter* changed);
  bool RecordInRange(const uint8_t* record);
  // `navigating`: a step's check, which trusts what the indexes answered.
  bool RecheckFilters(int32_t rec_no, const uint8_t* record, uint32_t physical, bool navigating);
  bool DropRecordFromBitmaps(int32_t rec_no);  // true when it was shown

  // ---- changes internals ----
  // The steps of append, modify and delete (cursor_changes.cpp).
  friend class RecordChange;
  // The old and the new key of one index, grown once to the largest key.
  std::vector<uint8_t> change_keys_;

  // ---- core internals ----
 public:
  // The read-ahead count of natural order from `from` over `bitmap` (every
  // slot counts when null): consecutive set records up to `max`, stepping
  // over unset runs of at most max / 4 + 2, stopping at the table's end.
  static uint32_t NaturalReadAheadCount(const TRecordsBitmap* bitmap, uint32_t from, uint32_t max,
                                        ReadDirection direction, uint32_t slot_count);

 private:
  // Read and write lock nesting: only the outermost Begin takes the lock and
  // only a lock it took is released by the matching End.
  struct ReadScope {
    explicit ReadScope(TDataCursor* c) : cursor(c) { c->BeginReadOperation(); }
    ~ReadScope() { cursor->EndRead(); }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    TDataCursor* cursor;
  };
  void BeginTableLock(bool write);
  void EndTableLock(bool write);
  int read_nesting_ = 0;
  bool read_lock_taken_ = false;
  int write_nesting_ = 0;
  bool write_lock_taken_ = false;
  // Copies of the two system fields for field numbers -1 and -2.
  FieldDescriptor record_id_field_;
  FieldDescriptor record_hash_field_;
  // Scratch keys (largest key of the table) for searches and restarts.
  std::vector<uint8_t> saved_key_;
  std::vector<uint8_t> scratch_key_;
  std::vector<uint8_t> search_key_;
  void EnsureKeyBuffers(uint16_t length);
  // Runs a navigation step; when the cache was refreshed meanwhile (another
  // session changed the table) the position is restored on the saved key and
  // the step repeated, a bounded number of times.
  // `direction` 1: the step goes forward from where it began, -1 backward.
  template <typename Step>
  auto WithRestart(Step step, int direction = 0) -> decltype(step());
  // Natural order: the next (prior) qualifying slot from `n`, `skip` times.
  bool NextNaturalSlot(uint32_t& n, bool forward, uint32_t skip = 1);
  bool SlotIsLive(uint32_t n);
  // Slot `slot` of a pass over the data file in slot order, read ahead by
  // slots (not by the selected index): copies the slot's record into
  // `record` (record size bytes), deleted or not, and answers whether it is
  // active.
  bool ReadSlotInPass(uint32_t slot, uint8_t* record);
  bool StepIndex(bool forward);
  void TakePosition(const BTreePosition& p);
  bool CurrentQualifies();
  uint32_t PhysicalSlotCount() const;
  uint16_t CopyOut(uint8_t* buffer, uint16_t status);
  bool SeekPartial(const uint8_t* key, uint16_t compare_length);
  uint16_t CompareLengthFor(int32_t field_count, uint16_t partial_length, bool& partial) const;
  bool LocateByIndex(uint8_t index_no, uint16_t field_count, const uint8_t* record, uint16_t partial_length);
  bool LocateByFilter(uint16_t field_count, const int16_t* field_numbers, const uint8_t* record,
                      uint16_t partial_length, bool case_insensitive);
  void ReadColumnValue(TExpToken& column, const uint8_t* record);
  friend class CursorColumnSource;
  std::unique_ptr<class CursorColumnSource> column_source_;
  bool position_synced_ = true;  // set at creation; see SyncPosition
  // Re-positioning found the current record gone and stands on the entry
  // after it: the next forward step takes that entry instead of passing it.
  bool on_crack_ = false;
  // The same for a backward step: the record was past the last one left.
  bool on_crack_back_ = false;

  // ---- the position among the records the filters show ----
  // Kept in filter_set_ (see FilterSet::Rank); these read and set it for the
  // current record and index.
  bool FilteredRankApplies() const;
  int64_t KnownRank() const;  // 0 when not known for the current record
  void SetRank(int64_t rank);
  int64_t CountRank();  // counts it (the read lock is held)
  // The place in the index of the entry a search reached without counting
  // it (logical_pos_ left 0), counted when asked (the read lock is held).
  void CountPlace();
  // Steps `count` shown records forward or back in index order, walking
  // each leaf in place; false (position unchanged) when fewer follow.
  bool StepShown(bool forward, uint64_t count);
  // The next (prior) record of a cursor whose table no other session can
  // change (a canned result, an exclusive table), unfiltered and without a
  // range, taken straight from the cache when the step stays in the current
  // leaf (or goes to the neighbouring slot in natural order) and the cache
  // holds the leaf and a live record: the position and record come out as
  // the general step leaves them. False, with nothing changed, otherwise.
  // `held`: the table may be shared, but its read is held by a walker that
  // changes nothing meanwhile, and a gathered image serves as well.
  bool StepInCache(bool forward, bool held = false);
  // `image`, record `number` as memory holds it (`stored` bytes), becomes
  // the current record: copied, the rest of the buffer cleared, its record
  // number and computed fields set.
  void AdoptRecordImage(const uint8_t* image, int32_t number, uint32_t stored);
  // The end of a take by number: the record has no logical place and stands
  // on no crack; `record_out` (when given) receives it.
  void StandOnTakenRecord(uint8_t* record_out);
  // GetFieldDescriptor for the system fields, restructure-open mode and
  // unknown numbers.
  const FieldDescriptor& OtherFieldDescriptor(int32_t field_no) const;
  // A step to the next entry of the key list that walks a few entries in
  // place instead of searching the tree; false when that does not reach it.
  bool StepToListedKey(int64_t target);
  // A step to an entry of the key list straight from the record it names,
  // without reaching the index: the tree position is found later, by
  // ResolvePosition, only when something needs it. False (nothing changed)
  // when the record no longer carries the listed key or is not shown.
  bool TakeListedEntry(int64_t target, ReadDirection direction);
  // Finds the index entry of the current key after TakeListedEntry.
  void ResolvePosition();
  bool HasPosition() const { return pos_pending_ || pos_.Valid(); }
  // Read-ahead in index order under filters: the following entries of the
  // leaf whose records are shown and lie next to each other on disk.
  uint32_t FilteredReadAheadCount(uint32_t max, ReadDirection direction);

  // ---- index management internals ----
  void AddIndex(bool primary, const IndexDescriptor& definition, const IndexAddOptions& options);
  IndexDescriptor PrepareNewIndex(bool primary, const IndexDescriptor& definition) const;
  // False when the data-loss answer stopped the build; `refused` collects the
  // slots of the records the new index cannot take.
  bool BuildNewIndex(uint8_t n, bool delete_duplicates, std::vector<int32_t>& refused);
  void RemoveRefusedRecords(uint8_t n, const std::vector<int32_t>& refused);
  // A table backup's index file kept aside while an index build's copy has
  // its name; put back (or dropped, when the copy stays as the backup).
  void RestoreParkedIndexCopy(bool put_back);
  std::string parked_index_copy_;
  TDataDirectory* parked_index_folder_ = nullptr;

  // ---- table structure rules and maintenance internals ----
  // A new table `name` in `folder` with structure `s` and this table's
  // settings (put into `s`), open alone in natural order to take copied
  // records with their record IDs and without triggers.
  std::unique_ptr<TDataCursor> CreateCopyTarget(TDataDirectory* folder, std::string_view name, TableStructure& s);
  // Gives the copy this table's counters and closes it.
  void CloseCopyTarget(TDataCursor& target);
  // Copies every record this cursor shows into `target` (open, natural
  // order), field `i` of the target from field `field_map[i]` of this one;
  // answers the loop's 1-based counter after the walk.
  int32_t CopyRecordsTo(TDataCursor& target, const std::vector<int32_t>& field_map, bool progress_wanted);

  // ---- blobs internals ----
  const FieldDescriptor& BlobField(int32_t field_no, bool use_table_field) const;
  const std::vector<FieldDescriptor>& BlobFieldList(bool use_table_field) const;
  bool FindBlobBuffer(const TBlobBuffer* buffer, size_t& index) const;
  TBlobBuffer* FindBlobByReference(int32_t reference) const;
  uint32_t OpenBlobBuffer(const FieldDescriptor& field, uint8_t* record, bool temporary, uint8_t mode);
  TBlobBuffer& AdoptBlobBuffer(std::unique_ptr<TBlobBuffer> buffer);
  void LoadBlob(TBlobBuffer& buffer, uint8_t* record, const FieldDescriptor& field);
  // Reads the stored chain at `first` carrying `serial` into `contents`. A
  // chain another session rewrote since the record was read is followed to
  // the stored record's new chain: `first` and `serial` become its, and its
  // nine reference bytes are copied to `reference`.
  void LoadStoredChain(const FieldDescriptor& field, uint8_t* reference, int32_t record_number, int32_t record_id,
                       int32_t& first, uint32_t& serial, std::vector<uint8_t>& contents);
  void SaveBlob(TBlobBuffer& buffer);
  void ClearBlob(TBlobBuffer& buffer);
  void FreeBlobBuffer(const FieldDescriptor& field, uint8_t* record, int32_t field_no, bool use_table_field);
  void DestroyBlobBuffer(size_t index);
  // A temporary emptied buffer on the chain the field holds (none for an
  // empty field), named by the field; see EmptyRecordBlobs.
  void EmptyBlobField(const FieldDescriptor& field, uint8_t* record);
  // Drops one reference of the buffer the field names, if any; the last one
  // frees it and gives the field its stored reference back.
  void ReleaseBlobReference(const FieldDescriptor& field, uint8_t* record);
  void StoreBlobHandle(const TBlobBuffer& buffer, const FieldDescriptor& field, uint8_t* record) const;
  void CheckBlobOwnership(const uint8_t* record, const std::vector<FieldDescriptor>& fields) const;
  bool BlobFieldIsTextIndexed(const FieldDescriptor& field) const;

  // ---- full-text internals ----
  template <class OnText, class OnMemo>
  bool ForEachTextIndexField(const uint8_t* record, OnText&& on_text, OnMemo&& on_memo);
  // The words of a record's indexed fields into index 31: memos from their
  // modified buffers (an append), or as stored (`stored_memos`: a rebuild).
  void AddRecordWords(int32_t record_number, const uint8_t* record, bool stored_memos);
  const FieldDescriptor* TextIndexFieldDescriptor(int32_t field_no) const;
  // The tree of index 31 with every key collected so far in it (readers).
  BTreeIndex& TextTree();
  // The tree as it stands, for changes that look after collected keys.
  BTreeIndex& TextTreeAsIs();
  // Inside a transaction, the table's collected keys (made when `create`);
  // else none: keys then go into the tree at once.
  TTextKeyBatch* TextKeyBatch(bool create);
  // Where the new keys of index 31 from one text go: a rebuild's sink, the
  // transaction's batch or the tree itself, settled at the first key.
  class TextKeyTarget {
   public:
    explicit TextKeyTarget(TDataCursor& cursor) : cursor_(cursor) {}
    void Put(const uint8_t* key, int32_t record_number, int32_t record_id);

   private:
    TDataCursor& cursor_;
    TTextKeyBatch* batch_ = nullptr;
    BTreeIndex* tree_ = nullptr;
  };
  // A batch for index 31 (a transaction's, or a rebuild's sink).
  std::unique_ptr<TTextKeyBatch> MakeTextKeyBatch();
  // The words of record `slot` into `sink` (applied when full).
  void CollectRecordTextWords(TTextKeyBatch& sink, int32_t slot, const uint8_t* record);
  // Before a record's words are collected: a full batch goes into the tree.
  void PrepareTextKeyBatch();
  // Removes a word's key from the batch or the tree; false when neither holds
  // it. Inside a transaction a key that may be absent is only collected (it
  // goes with the others in key order) and the answer is true.
  bool RemoveTextKey(const uint8_t* key, int32_t record_id, bool must_exist);
  void ReadTextIndexParams();
  // The indexed text of a string field; empty and is_null for NULL.
  std::string_view TextFieldValue(const FieldDescriptor& field, const uint8_t* record, bool& is_null,
                                  std::string& wide_scratch) const;
  // The modified BLOB buffer of a memo field of the record, else null: the
  // one the record names, or (`any_of_slot`) one opened for its slot.
  TBlobBuffer* ModifiedTextBlob(const FieldDescriptor& field, int32_t record_number, const uint8_t* record,
                                bool any_of_slot = false) const;
  // The memo's stored contents (repair and restructure), into the blob scratch.
  std::string_view ReadTextMemo(const FieldDescriptor& field, const uint8_t* record);
  // Adds the records of one search word's key range to `bitmap`.
  void CollectTextWordRecords(int32_t field_no, std::string_view word, TRecordsBitmap& bitmap);
  const TLocaleStringList& TextSearchWords(std::string_view field_name, std::string_view search);
  // The word parameters prepared for splitting (built on first use after the
  // parameters are loaded or set).
  const TextKeyWordTables& TextWordTables();
  // The tables when the index's words may be gathered by upper-cased form
  // (TextKeyWordTables::Exact and no token filter installed), else null.
  const TextKeyWordTables* ExactTextWordTables();
  // Hands `visit(key)` the key under `record_id` of every word that one text
  // indexes (stop words left out, each key once); a visit answering false
  // ends the walk, which then answers false. Split words found in `keeps`,
  // and list words whose count is 0, keep their keys and are passed over.
  template <class Visit>
  bool ForEachTextWordKey(int32_t field_no, int32_t record_id, const TextKeyWordList& words,
                          const TextKeyWordList* keeps, Visit&& visit);
  template <class Visit>
  bool ForEachTextWordKey(int32_t field_no, int32_t record_id, const TLocaleStringList& words, Visit&& visit);

  // ---- restructuring internals ----
  struct AlterPlan;
  void AlterRewrite(AlterPlan& plan);
  void AlterRebuildIndexes(AlterPlan& plan);
  void StoreAlteredDefinitions(const AlterPlan& plan);
  // Copies physical record `slot` into `record`; false when it is deleted.
  bool ReadRecordSlot(uint32_t slot, uint8_t* record);
  // Removes a record that a rebuilt unique index refused: its keys leave the
  // indexes marked in `keyed` (the rebuilt ones never took them).
  void DropRefusedRecord(int32_t slot, const std::array<bool, kIndexSlotCount>& keyed, std::vector<uint8_t>& key);
  // What the table a rewrite fills defines of its indexes, the words' field
  // numbers as the renumbering after the copy leaves them.
  struct TargetIndexes {
    uint32_t secondary_count = 0;
    std::array<bool, kIndexSlotCount> defined{};
    bool text = false;
    std::array<int16_t, kMaxIndexFields> text_fields{};
    uint32_t physical_records = 0;
  };
  static TargetIndexes IndexesOf(const TDataCursor& target);
  // The indexes of the target, the table a rewrite fills, whose keys are
  // this table's own (see CarryIndexEntries).
  uint32_t CarriedIndexes(const AlterPlan& plan, const TargetIndexes& target);
  // Puts the entries of this table's index `n` into the same index of
  // `target`, in key order, with the record numbers `moved` gives each old
  // slot. False, with the target index left empty, when the old index does
  // not match the records copied (`ids`: each old slot's record ID;
  // `copied`: the records appended).
  bool CarryIndexEntries(TDataCursor& target, uint8_t n, const std::vector<int32_t>& moved,
                         const std::vector<int32_t>& ids, uint32_t copied);
  // Whether a rewrite into the target can keep this table's index file whole:
  // every index carried (`carried`), the words under the same field numbers,
  // and each of the `copied` records in the slot it had. Before the copy
  // (`copied` null): whether it can when every record is copied.
  bool KeepsIndexFile(const AlterPlan& plan, const TargetIndexes& target, uint32_t carried, const uint32_t* copied);
  // A copy of this table's index file made before the records are, in the
  // work area (see TakeOverIndexFile); empty when the system cannot copy it
  // there without the process.
  struct IndexFileCopy;
  void CopyIndexFileAhead(TDataDirectory* work, IndexFileCopy& copy);
  // Puts a copy of this table's index file in place of the closed new
  // table's `target_name`, keeping the new table's index definitions: the
  // copy made ahead when the file has not changed since, else one made now.
  void TakeOverIndexFile(const std::string& target_name, TDataDirectory* work, IndexFileCopy& ahead);
  void DropIndexFileCopy(TDataDirectory* work, IndexFileCopy& copy);
};

}  // namespace kvdb

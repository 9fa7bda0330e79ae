// TKVDBDataSet: the dataset over one engine table cursor.
//
// The framework asks for records, field values, bookmarks and edits; each is
// answered with one or two cursor operations. Field values stay in the
// cursor's own record format: a dataset record buffer is the cursor record
// followed by the record information and the record's bookmark:
//
//   cursor record       record size bytes
//   record information  8 bytes: record number (32-bit), bookmark flag (1 byte)
//   bookmark            the cursor's bookmark size
//
// The cursor comes from CreateCursorHandle (the table and the query supply
// it); a dataset that owns its cursor frees it at close.
//
// Reading never hides a failure: a lock or I/O error while navigating or
// re-reading raises, it does not look like the end of the data.
#pragma once
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/data_set.h"
// The maintenance events and their relays.
#include <functional>

#include "engine/cursor/cursor_callbacks.h"
#include "engine/cursor/cursor_options.h"
#include "platform/db/stream.h"

namespace kvdb {

class TDataCursor;
class TFilter;
class TKVDBBlobStream;

enum TBlobStreamMode : uint8_t { bmRead = 0, bmWrite = 1, bmReadWrite = 2 };

class TKVDBDataSet : public db::TDataSet {
 public:
  TKVDBDataSet();
  ~TKVDBDataSet() override;

  // The open cursor, null while closed.
  TDataCursor* Handle() const { return cursor_; }

  // Records a remote cursor brings per read request (default 1): a scan
  // over a remote session costs one round trip per this many records.
  // Values below 1 are ignored; an open dataset's cursor takes it at once.
  int32_t RemoteReadSize() const { return remote_read_size_; }
  void SetRemoteReadSize(int32_t count);

  std::unique_ptr<TKVDBBlobStream> CreateBlobStream(db::TField& field, TBlobStreamMode mode);
  // Frees the field's BLOB buffer of the active record.
  void CloseBlob(db::TField& field);
  // The buffer field access uses in the current state; null when none.
  uint8_t* GetActiveRecBuf();

  // ---- index and key search ----
  // The index the records are ordered by; empty: the primary index. Switching
  // an open dataset drops an applied range and keeps the current record.
  const std::string& IndexName() const { return index_name_; }
  void SetIndexName(std::string_view name);
  int IndexFieldCount() const { return int(index_fields_.size()); }
  db::TField* GetIndexField(int index);
  // The key buffers, each an 8-byte header (byte 0: modified; bytes 4..7:
  // number of key fields given) and a cursor record with the key values.
  enum KeyRole : uint8_t {
    kKeyLookup,
    kKeyRangeStart,
    kKeyRangeEnd,
    kKeyAppliedStart,
    kKeyAppliedEnd,
    kKeySave,
    kKeyRoleCount
  };
  void SetKey() { SetKeyBuffer(kKeyLookup, true); }
  void EditKey() { SetKeyBuffer(kKeyLookup, false); }
  // Key fields used by the next search or range; 0: all of the index.
  int32_t KeyFieldCount() const;
  void SetKeyFieldCount(int32_t count);
  bool GotoKey();
  void GotoNearest();
  bool FindKey(const std::vector<db::Value>& values);
  void FindNearest(const std::vector<db::Value>& values);
  // ---- ranges ----
  void SetRangeStart() { SetKeyBuffer(kKeyRangeStart, true); }
  void SetRangeEnd() { SetKeyBuffer(kKeyRangeEnd, true); }
  void EditRangeStart() { SetKeyBuffer(kKeyRangeStart, false); }
  void EditRangeEnd() { SetKeyBuffer(kKeyRangeEnd, false); }
  void ApplyRange();
  void CancelRange();
  void SetRange(const std::vector<db::Value>& start, const std::vector<db::Value>& end);

  // ---- searching by field values ----
  enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
  using TLocateOptions = uint8_t;
  // Fields are named ";"-separated; the i-th value goes to the i-th field.
  // A pending edit is posted first; found: the dataset is on the record.
  bool Locate(std::string_view key_fields, const std::vector<db::Value>& values, TLocateOptions options);
  // The values of `result_fields` of the record with the given key values
  // (empty when there is none); the current record stays.
  std::vector<db::Value> Lookup(std::string_view key_fields, const std::vector<db::Value>& values,
                                std::string_view result_fields);

  // ---- appends in a row ----
  // The record the dataset is inserting or editing, in the cursor's format
  // (RecordBytesSize() bytes): what a post would write.
  const uint8_t* ActiveRecordBytes() { return GetActiveRecordBuffer(); }
  uint32_t RecordBytesSize() const { return record_size_; }
  // Puts `bytes` (RecordBytesSize() of them, as ActiveRecordBytes gave them
  // from a dataset of the same table) into the record being inserted or
  // edited, as if each field had been set: for a dataset no control shows,
  // whose fields watch no change.
  void SetActiveRecordBytes(const uint8_t* bytes);
  // The next appends will post `records` (each as ActiveRecordBytes gave
  // it), in this order: their digests are worked out together now, rather
  // than one per post. A post whose record differs computes its own, so a
  // wrong guess costs time only.
  void PrepareAppends(const std::vector<const uint8_t*>& records);

  // ---- record counts (kvdb_data_set_filter.cpp) ----
  // With the engine component's FilterRecordCounts on (the default) the
  // records within the range and the active filters. With it off, a dataset
  // with active filters (or over a live SQL result) answers the table's whole
  // record count from its header, ignoring range and filters: quick, but not
  // the number of records shown, and RecNo does not run up to it; IsSequenced
  // then answers false, so that no view takes it as its row count.
  int32_t RecordCount() override;
  // Always the records within the range and the active filters.
  int32_t GetCursorRecordCount();
  bool IsSequenced() override;
  int32_t RecNo() override;
  void SetRecNo(int32_t rec_no) override;
  bool BookmarkValid(const db::TBookmark& bookmark) override;
  int CompareBookmarks(const db::TBookmark& a, const db::TBookmark& b) override;

  // ---- filters (kvdb_data_set_filter.cpp) ----
  // Filter (with FilterOptions) and OnFilterRecord become filters of the
  // cursor while Filtered is set; changing them on an open filtered dataset
  // rebuilds the filter and moves to the first record.
  void SetFiltered(bool on) override;
  void SetFilterText(std::string_view text) override;
  void SetFilterOptions(db::TFilterOptions options) override;
  void SetOnFilterRecord(FilterRecordEvent handler) override;
  // Seconds the cursor took to build the filters last activated.
  double FilterBuildSeconds() const { return filter_build_seconds_; }
  // Puts the filters (and the key buffers) aside for an operation that must
  // see every record, and back afterwards; the cursor's filters stay as they are.
  virtual void SaveAndClearFilter();
  virtual void RestoreFilter();
  // No filter, no callback, no range.
  void ResetFilters();

  bool GetFieldData(const db::TField& field, uint8_t* buffer) override;
  std::optional<TFieldPlace> FieldPlace(const db::TField& field) override;
  const uint8_t* FieldRecord() override { return GetActiveRecBuf(); }
  void SetFieldData(db::TField& field, const uint8_t* buffer) override;
  std::optional<std::vector<uint8_t>> GetBlobData(const db::TField& field) override;
  bool IsBlobNull(const db::TField& field) override;
  void SetBlobData(db::TField& field, const std::vector<uint8_t>* bytes) override;
  db::Value GetStateFieldValue(db::TDataSetState state, const db::TField& field) override;

  // ---- import, export, streams and maintenance events
  //      (kvdb_data_set_maintenance.cpp) ----
  using ProgressEvent = std::function<void(TKVDBDataSet&, uint16_t percent)>;
  using SteppedProgressEvent = std::function<void(TKVDBDataSet&, const std::string& step, uint16_t percent)>;
  using LogEvent = std::function<void(TKVDBDataSet&, const std::string& message)>;
  using DataLostEvent = std::function<void(TKVDBDataSet&, TDataLossCause cause, const std::string& context,
                                           bool& continue_, bool& stop_asking)>;
  ProgressEvent OnImportProgress, OnExportProgress, OnLoadFromStreamProgress, OnSaveToStreamProgress, OnIndexProgress,
      OnOptimizeProgress, OnAlterProgress;
  SteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  LogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  DataLostEvent OnDataLost;
  // The relays a cursor is given for a long operation: each calls its event
  // when one is assigned; the operation always goes on.
  // Loads the open dataset's table from a table stream, or saves it to one
  // (the table also works closed, on a cursor of its own).
  virtual void LoadFromStream(db::TStream& stream) {
    CheckActive();
    DoLoadFromStream(*cursor_, stream);
  }
  virtual void SaveToStream(db::TStream& stream) {
    CheckActive();
    DoSaveToStream(*cursor_, stream);
  }
  ProgressCallback ImportProgressCallback();
  ProgressCallback ExportProgressCallback();
  ProgressCallback LoadFromStreamProgressCallback();
  ProgressCallback SaveToStreamProgressCallback();
  ProgressCallback IndexProgressCallback();
  ProgressCallback OptimizeProgressCallback();
  ProgressCallback AlterProgressCallback();
  SteppedProgressCallback VerifyProgressCallback();
  SteppedProgressCallback RepairProgressCallback();
  SteppedProgressCallback UpgradeProgressCallback();
  LogCallback VerifyLogCallback();
  LogCallback RepairLogCallback();
  LogCallback UpgradeLogCallback();
  DataLostCallback DataLostCallbackRelay();

 protected:
  // Workers of the table's (and the query's) import, export and stream
  // operations on `cursor`: this dataset's own or a temporary one. `fields`
  // empty: every field of the cursor (import with headers: the file's).
  uint32_t DoImportTable(TDataCursor& cursor, std::string_view file_name, char delimiter, bool read_headers,
                         const std::vector<std::string>& fields, std::string_view date_format,
                         std::string_view time_format, char decimal_separator);
  uint32_t DoExportTable(TDataCursor& cursor, std::string_view file_name, char delimiter, bool write_headers,
                         const std::vector<std::string>& fields, std::string_view date_format,
                         std::string_view time_format, char decimal_separator);
  void DoLoadFromStream(TDataCursor& cursor, db::TStream& stream);
  void DoSaveToStream(TDataCursor& cursor, db::TStream& stream);
  // Master/detail: puts the master fields' values into both range buffers,
  // one per index field in order. True when one of them is NULL (a master
  // row not yet posted), which no detail row may match.
  bool SetLinkRanges(const std::vector<db::TField*>& master_fields);
  // A range no record falls in (start above end).
  void SetEmptyCursorRange();
  // The field numbers of the current index.
  const std::vector<int16_t>& IndexFieldNumbers() const { return index_fields_; }

 protected:
  // The cursor to open, opened; null fails the open. `owned` says whether
  // the dataset frees it at close.
  virtual TDataCursor* CreateCursorHandle(bool& owned) {
    owned = false;
    return nullptr;
  }

  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr; }
  void InternalInitFieldDefs() override;
  void InternalFirst() override;
  // A remote cursor reads at least kWalkRecordsPerRead records per request
  // while a walk fills a grid; its own read size comes back afterwards.
  void BeginRecordWalk() override;
  void EndRecordWalk() noexcept override;
  void InternalLast() override;
  db::TGetResult GetRecord(uint8_t* buffer, db::TGetMode mode, bool do_check) override;
  // In an index order the bookmark is the entry's key, one per record: a
  // step that delivers its starting key again fails with the engine's
  // index-corruption error.
  void CheckWalkStep(const uint8_t* from, const uint8_t* to) override;
  uint32_t GetRecordSize() const override { return buffer_size_; }
  void InternalInitRecord(uint8_t* buffer) override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalGotoBookmark(const db::TBookmark& bookmark) override;
  // Goes to the record's bookmark. When the entry found there names another
  // record, the held record is checked against its bookmark: a record whose
  // own key is not the key of the entry that delivered it came through a
  // damaged index, and the index-corruption error is raised rather than
  // going on from a record that is not the one held.
  void InternalSetToRecord(uint8_t* buffer) override;
  db::TBookmark GetBookmarkData(const uint8_t* buffer) const override;
  void SetBookmarkData(uint8_t* buffer, const db::TBookmark& bookmark) override;
  db::TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const override;
  void SetBookmarkFlag(uint8_t* buffer, db::TBookmarkFlag flag) override;
  bool GetCanModify() override { return can_modify_; }
  // Field values live in the cursor record: no layout of our own.
  void BindFields() override {}
  uint8_t* GetActiveRecordBuffer() override;
  void PostKeyBuffer(bool commit) override;
  void InternalRefresh() override;
  // The filters set before the open are built once the fields exist.
  void InternalAfterFieldsBound() override;
  bool FindRecord(bool restart, bool forward) override;
  // Filters in force without Filtered (a search by the filters).
  void SetFilterActive(bool on);

  void SwitchToIndex(std::string_view name);
  void GetIndexInfo();
  void SetKeyBuffer(KeyRole role, bool clear);
  void InitKeyBuffer(std::vector<uint8_t>& buffer);
  // Applies the range buffers to the cursor; false when they are the ones
  // applied already.
  bool SetCursorRange();
  // Removes an applied range; false when the cursor had none.
  bool ResetCursorRange();

 private:
  void ComputeLayout();
  // The bookmarks are index keys of the table's own records (not natural
  // order, the text index, a live result or a remote cursor).
  bool KeyBookmarksOfOwnRecords() const;
  // A read of `mode` through a remote cursor: one more of the run of reads
  // one way, or the end of the run.
  void FollowRemoteRun(db::TGetMode mode);
  void EndRemoteRun() noexcept;
  // Whether the remote cursor stands on the record of `bookmark`.
  bool RemoteCursorAt(const uint8_t* bookmark) const;
  void ClearBlobModified();
  // The dataset's BLOB fields, found once for the field layout they belong
  // to (a post clears their changed flags, and the other fields need no look).
  std::vector<db::TField*> blob_fields_;
  uint64_t blob_fields_layout_ = 0;
  // The record-info and bookmark of a record read from where the cursor stands.
  void TakeCurrentRecordInfo(uint8_t* buffer);

  TDataCursor* cursor_ = nullptr;
  bool owns_cursor_ = false;
  int32_t remote_read_size_ = 1;
  // The cursor's read size before a walk raised it (0: no walk raised it).
  int32_t read_size_before_walk_ = 0;
  // A run of reads one way through a remote cursor, which raises the read
  // size as it goes on: its direction, the reads since the size last rose,
  // and the size before the run raised it (0: not raised).
  db::TGetMode run_mode_ = db::gmCurrent;
  int32_t run_reads_ = 0;
  int32_t run_base_ = 0;
  bool can_modify_ = false;
  uint32_t record_size_ = 0;
  // Room for one field value as the cursor hands it out; reused by every read.
  std::vector<uint8_t> field_scratch_;
  uint32_t info_offset_ = 0;
  uint32_t bookmark_offset_ = 0;
  uint32_t bookmark_size_ = 0;
  uint32_t buffer_size_ = 0;
  // Digests worked out for the next appends (PrepareAppends), and the one
  // the next append offers.
  std::vector<uint8_t> hint_records_;
  std::vector<std::array<uint8_t, 16>> hint_digests_;
  size_t next_append_hint_ = 0;
  // Set by the post of an append, for the read of the posted record that
  // follows it; any read clears it.
  bool posted_append_ = false;
  std::vector<uint8_t> old_record_;   // the record before the current edit
  std::vector<uint8_t> field_value_;  // scratch of SetFieldData, kept between calls
  std::string index_name_;
  std::vector<int16_t> index_fields_;  // field numbers of the current index
  std::vector<uint8_t> key_buffers_[kKeyRoleCount];
  KeyRole key_role_ = kKeyLookup;
  void FillKeyBuffer(KeyRole role, const std::vector<db::Value>& values);
  bool SearchKey(bool nearest);
  // Searches the cursor; `record_out` (or null) receives the found record.
  bool LocateRecord(std::string_view key_fields, const std::vector<db::Value>& values, TLocateOptions options,
                    uint8_t* record_out);

  // ---- filters (kvdb_data_set_filter.cpp) ----
  void ActivateFilters();
  void DeactivateFilters();
  void SetFilterData(std::string_view text, db::TFilterOptions options);
  void SetFilterHandle(TFilter*& slot, TFilter* filter);
  TFilter* NewExpressionFilter(std::string_view text, db::TFilterOptions options);
  TFilter* NewCallbackFilter();
  // The callback filter's question about one record.
  bool AcceptRecord(const uint8_t* record);
  struct FilterSettings {
    bool filtered = false;
    bool forced = false;
    std::string text;
    db::TFilterOptions options = 0;
    TFilter* expression = nullptr;
    TFilter* callback = nullptr;
    double build_seconds = 0;
  };
  TFilter* expression_filter_ = nullptr;
  TFilter* callback_filter_ = nullptr;
  bool filters_forced_ = false;
  double filter_build_seconds_ = 0;
  std::vector<uint8_t> filter_record_;  // the record the callback is asked about
  int filter_build_depth_ = 0;          // inside a build of the callback filter
  std::exception_ptr filter_failure_;   // what stopped that build
  bool filter_failing_ = false;         // the last question outside a build failed
  FilterSettings saved_filter_;
  std::vector<uint8_t> saved_key_buffers_[kKeyRoleCount];
};

}  // namespace kvdb

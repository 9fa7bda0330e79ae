// TDataSet: the dataset core.
//
// A dataset is a sequence of records seen one at a time. It keeps one current
// record buffer (plus a temporary buffer and the key buffers of the set-key
// state); views read through models, not through a ring of buffers. A
// derived dataset supplies the records through the Internal* hooks and
// GetRecord; the core keeps the state machine, Bof/Eof, the edit cycle with
// its events, the required-field check at Post, bookmarks (opaque bytes),
// field creation from FieldDefs, and the notification of data sources.
//
// Bof/Eof: after First (or Open) Bof is set; Next on the last record sets Eof
// and stays on that record; Prior on the first sets Bof. An empty dataset has
// both set.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/definitions.h"
#include "platform/db/field.h"

namespace kvdb::db {

class TDataSource;
class TCustomConnection;

using TBookmark = std::vector<uint8_t>;

class TDataSet : public TComponent {
 public:
  using DataSetEvent = std::function<void(TDataSet&)>;
  using FilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;

  TDataSet();
  ~TDataSet() override;
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  // ---- state ----
  TDataSetState State() const { return state_; }
  bool Active() const { return state_ != dsInactive && state_ != dsOpening; }
  void SetActive(bool on);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  void CheckActive() const;    // "Cannot perform this operation on a closed dataset"
  void CheckInactive() const;  // "Cannot perform this operation on an open dataset"
  // Temporary states (filter, calc-fields, set-key, old/new/current value):
  // the fields read another buffer meanwhile. RestoreState gives back the
  // state SetTempState answered.
  TDataSetState SetTempState(TDataSetState state);
  void RestoreState(TDataSetState state);
  // The buffer a temporary state reads (filter, calc-fields): set by the
  // dataset that enters it.
  void SetTempBuffer(uint8_t* buffer) { temp_buffer_ = buffer; }

  // ---- navigation ----
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const;
  void First();
  void Last();
  void Next();
  void Prior();
  int MoveBy(int distance);
  // The number of records, as the dataset can tell it. It is the number of
  // records the dataset shows only while IsSequenced() answers true: a view
  // (grid, table model, scroll bar) sizes itself and places RecNo by it only
  // then, and otherwise counts by walking the records.
  virtual int32_t RecordCount();
  virtual int32_t RecNo() { return -1; }
  virtual void SetRecNo(int32_t) {}
  // Whether RecordCount is the number of records shown and RecNo runs from 1
  // to it in the order of navigation.
  virtual bool IsSequenced() { return true; }
  void Refresh();
  // Visits every record in the order of navigation without moving the
  // dataset: the current record, Bof and Eof stay, no scroll or other event
  // fires and no data source hears of it. While `visit` runs, the fields
  // (and GetBookmark) read the visited record; `visit` must not navigate or
  // edit, and answers false to stop the walk. Only in browse state: an edit
  // in progress must be posted or cancelled first. The cursor is back on
  // the current record afterwards, also when `visit` or a read raises.
  void ForEachRecord(const std::function<bool(TDataSet&)>& visit);
  // Re-reads the current record (or the nearest one) after the cursor moved
  // under the dataset.
  void Resync();

  // ---- bookmarks ----
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark);
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);

  // ---- editing ----
  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  // Posts when the record was modified, else cancels; every navigation and
  // search first calls it.
  void CheckBrowseMode();
  // Lets the data links write back what they hold (deUpdateRecord).
  void UpdateRecord();
  bool Modified() const { return modified_; }
  void SetModified(bool on) { modified_ = on; }
  bool CanModify() { return GetCanModify(); }
  void ClearFields();

  // ---- fields ----
  TFieldDefs& FieldDefs() { return *field_defs_; }
  TIndexDefs& IndexDefs() { return *index_defs_; }
  int FieldCount() const { return int(fields_.size()); }
  TField* Fields(int index) const { return fields_.at(size_t(index)).get(); }
  TField* FindField(std::string_view name) const;
  // A missing field raises "Field '%s' not found".
  TField* FieldByName(std::string_view name) const;
  TField* FieldByNumber(int32_t field_no) const;
  // Persistent fields added by the program before Open (else default fields
  // are made from FieldDefs).
  TField* AddField(std::unique_ptr<TField> field);
  bool DefaultFields() const { return default_fields_; }

  // Field data in the buffer of the current state; false when NULL.
  virtual bool GetFieldData(const TField& field, uint8_t* buffer);
  // For readers of many records (a table model reading every row): where
  // the records GetFieldData reads keep a field's value, the same in every
  // record while the dataset stays open. A flag byte at `flag` (0: NULL),
  // then the first `size` bytes of the native value at `value` (what lies
  // past them reads as zeros). Nullopt for a field whose value is not simply
  // stored there (calculated fields, values the dataset works out); such a
  // field is read with GetFieldData.
  struct TFieldPlace {
    uint32_t flag = 0;
    uint32_t value = 0;
    uint32_t size = 0;
  };
  virtual std::optional<TFieldPlace> FieldPlace(const TField& field);
  // Changes whenever the places above may change (each open and close), so
  // that a reader may keep what FieldPlace answered until it does.
  uint64_t FieldLayoutSerial() const { return field_layout_serial_; }
  // The record GetFieldData reads in the current state, null when there is
  // none.
  virtual const uint8_t* FieldRecord() { return GetActiveRecordBuffer(); }
  // Writes a field's native value (null: NULL) into the buffer of the current
  // state; only in edit, insert, set-key, calc-fields, filter and new-value.
  virtual void SetFieldData(TField& field, const uint8_t* buffer);
  // BLOB contents of the current record; nullopt when NULL.
  virtual std::optional<std::vector<uint8_t>> GetBlobData(const TField& field);
  // Whether the BLOB field is NULL; a dataset that can tell without reading
  // the contents answers here.
  virtual bool IsBlobNull(const TField& field) { return !GetBlobData(field).has_value(); }
  virtual void SetBlobData(TField& field, const std::vector<uint8_t>* bytes);
  // The value of a field in the old-value, new-value or current-value state.
  virtual Value GetStateFieldValue(TDataSetState state, const TField& field);

  // ---- filters ----
  const std::string& Filter() const { return filter_text_; }
  virtual void SetFilterText(std::string_view text);
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool on);
  TFilterOptions FilterOptions() const { return filter_options_; }
  virtual void SetFilterOptions(TFilterOptions options);
  // The record-callback filter: a dataset whose filters live in its cursor
  // installs it there (assigning OnFilterRecord directly takes effect at the
  // next activation of the filters).
  virtual void SetOnFilterRecord(FilterRecordEvent handler) { OnFilterRecord = std::move(handler); }
  // Searches from the first (last) record, or on from the current one, for
  // a record that Filter and OnFilterRecord accept, also when the dataset is
  // not Filtered; Found() tells the result of the last search.
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool Found() const { return found_; }

  // ---- controls and data sources ----
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disable_count_ > 0; }
  // Tells every data source of the dataset (and through it the links).
  // Fired for every record a loop steps over: with nobody listening (and
  // nothing held back) there is nothing to do, and no call is made.
  void DataEvent(TDataEvent event, const void* info = nullptr) {
    if (sources_.empty() && disable_count_ == 0) return;
    TellSources(event, info);
  }
  // The data source this dataset follows (master/detail), or null.
  virtual TDataSource* GetDataSource() const { return nullptr; }
  // Whether `source` (through the masters of its datasets) leads back to
  // this dataset: following it would make a circle of links.
  bool IsLinkedTo(const TDataSource* source) const;
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);
  size_t DataSourceCount() const { return sources_.size(); }

  // The connection the dataset is registered with, or null.
  TCustomConnection* Connection() const { return connection_; }
  void SetConnection(TCustomConnection* connection);

  // ---- events ----
  DataSetEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit, AfterEdit,
      BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll, AfterScroll,
      BeforeRefresh, AfterRefresh, OnNewRecord, OnCalcFields;
  FilterRecordEvent OnFilterRecord;

 protected:
  // ---- hooks of a derived dataset ----
  virtual bool FindRecord(bool restart, bool forward) {
    (void)restart;
    (void)forward;
    found_ = false;
    return false;
  }
  void SetFound(bool on) { found_ = on; }
  // The buffer SetTempBuffer gave the temporary states, so that a nested
  // temporary state can give it back.
  uint8_t* TempBufferTarget() const { return temp_buffer_; }
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() {}
  // Runs at open once the fields are bound, before the first record is read.
  virtual void InternalAfterFieldsBound() {}
  virtual void InternalFirst() = 0;  // before the first record
  virtual void InternalLast() = 0;   // after the last record
  // Reads the record in `mode` from the cursor position into `buffer`.
  virtual TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool do_check) = 0;
  // Called after each step of a walk (Next, Prior, ForEachRecord) with the
  // buffer of the record the step started from and the one it delivered. A
  // dataset whose bookmarks name one record each raises when the step
  // delivered the bookmark it came from: its order is damaged, and walking
  // on would go round for ever.
  virtual void CheckWalkStep(const uint8_t* from, const uint8_t* to) {
    (void)from;
    (void)to;
  }
  // Around ForEachRecord, which fills a grid's rows one record after the
  // other: a dataset whose reads cost a request each can read many records
  // per request for the time of the walk (at least kWalkRecordsPerRead), and
  // goes back to its own setting after it, also when the walk raises.
  static constexpr int32_t kWalkRecordsPerRead = 1000;
  virtual void BeginRecordWalk() {}
  virtual void EndRecordWalk() noexcept {}
  virtual uint32_t GetRecordSize() const = 0;
  virtual void InternalInitRecord(uint8_t* buffer);
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalPost() = 0;
  virtual void InternalCancel() {}
  virtual void InternalDelete() = 0;
  virtual void InternalRefresh() {}
  // Positions the cursor on the record in `buffer`.
  virtual void InternalSetToRecord(uint8_t* buffer);
  virtual void InternalGotoBookmark(const TBookmark& bookmark) = 0;
  // Bookmark data and flag live in the record buffer, where the dataset
  // puts them (its layout, its sizes).
  virtual TBookmark GetBookmarkData(const uint8_t* buffer) const = 0;
  virtual void SetBookmarkData(uint8_t* buffer, const TBookmark& bookmark) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const = 0;
  virtual void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) = 0;
  virtual bool GetCanModify() { return true; }
  virtual void DoOnNewRecord() {
    if (OnNewRecord) OnNewRecord(*this);
  }
  virtual void DoBeforeClose() {
    if (BeforeClose) BeforeClose(*this);
  }
  // Lays out the fields in the record buffer: each a null-flag byte and its
  // native value, from offset RecordDataStart(). A dataset whose records have
  // a layout of their own places them itself.
  virtual void BindFields();
  virtual uint32_t RecordDataStart() const { return 0; }
  // The end of the last field BindFields placed.
  uint32_t BoundRecordSize() const { return bound_size_; }
  virtual void CreateFields();
  void DestroyFields();

  // ---- buffers ----
  uint8_t* ActiveBuffer() { return active_.data(); }
  const uint8_t* ActiveBuffer() const { return active_.data(); }
  uint8_t* TempBuffer() { return temp_.data(); }
  // The key buffer of the set-key state.
  uint8_t* KeyBuffer() { return key_.data(); }
  // The buffer the fields read in the current state.
  virtual uint8_t* GetActiveRecordBuffer();
  // Bookkeeping of the one buffer: whether it holds a record.
  bool HasRecord() const { return has_record_; }
  void SetState(TDataSetState state);
  void SetBofEof(bool bof, bool eof) {
    bof_ = bof;
    eof_ = eof;
  }
  // Positions the cursor on the current record before a change or a move.
  void UpdateCursorPos();
  // Leaves the set-key state: Post commits the key values, Cancel and the
  // browse-mode check (commit) decide; a dataset with key buffers keeps them.
  virtual void PostKeyBuffer(bool commit) {
    (void)commit;
    SetState(dsBrowse);
  }
  // Sizes the buffers again after the record size changed (another index
  // gives another bookmark size); the current record must be read again.
  void ReallocateBuffers();
  // Reads the record the cursor is on (or the nearest one) into the buffer.
  void ResyncAtCursor();

 private:
  friend class TField;
  void TellSources(TDataEvent event, const void* info);
  void OpenCursor();
  void CloseCursor();
  void AllocateBuffers();
  void ReadFirst(TGetMode mode);
  void BeginInsertAppend(bool append);
  void CheckRequiredFields();
  void CheckCanModifyData();
  void ReadCurrentOrNearest();
  void RestoreSaved();
  void Fire(const DataSetEvent& e) {
    if (e) e(*this);
  }

  TDataSetState state_ = dsInactive;
  uint64_t field_layout_serial_ = 1;
  std::unique_ptr<TFieldDefs> field_defs_;
  std::unique_ptr<TIndexDefs> index_defs_;
  std::vector<std::unique_ptr<TField>> fields_;
  bool default_fields_ = false;
  std::vector<uint8_t> active_, saved_, temp_, key_;
  uint32_t bound_size_ = 0;
  bool has_record_ = false;
  bool saved_has_record_ = false;
  bool saved_valid_ = false;  // saved_ holds the record before the current edit
  uint8_t* temp_buffer_ = nullptr;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
  int disable_count_ = 0;
  bool disabled_changes_ = false;
  TDataSetState disabled_state_ = dsInactive;
  std::vector<TDataSource*> sources_;
  TCustomConnection* connection_ = nullptr;
  std::string filter_text_;
  bool filtered_ = false;
  TFilterOptions filter_options_ = 0;
  bool found_ = false;
};

}  // namespace kvdb::db

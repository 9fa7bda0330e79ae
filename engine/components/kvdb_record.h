// TKVDBRecord: the record a trigger or record-error handler receives.
//
// It wraps TKVDBRecordDataSet, a dataset of exactly one record whose field
// values live in the engine's own record buffers of the change: the current
// (new) values, and a second buffer with the old values. Reading a field
// reads the record being written; editing and posting writes straight into
// that buffer, so a before-trigger changes the record the engine then
// stores. Nothing here moves a cursor, writes to disk or locks: the engine
// does that around the event. The buffers are the engine's and only valid
// during the event.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/base_objects.h"
#include "platform/db/data_set.h"

namespace kvdb {

class TDataCursor;

class TKVDBRecordDataSet : public db::TDataSet {
 public:
  TKVDBRecordDataSet() = default;
  ~TKVDBRecordDataSet() override;

  // Stores what the next open (or refresh) shows.
  void SetRecord(TDataCursor* cursor, int32_t record_number, uint8_t* current, uint8_t* old,
                 bool use_table_descriptors);
  TDataCursor* Cursor() const { return cursor_; }

  int32_t RecordCount() override { return 1; }
  int32_t RecNo() override { return record_number_; }
  bool GetFieldData(const db::TField& field, uint8_t* buffer) override;
  void SetFieldData(db::TField& field, const uint8_t* buffer) override;
  std::optional<std::vector<uint8_t>> GetBlobData(const db::TField& field) override;
  void SetBlobData(db::TField& field, const std::vector<uint8_t>* bytes) override;
  db::Value GetStateFieldValue(db::TDataSetState state, const db::TField& field) override;
  // Whether the field is one of the current index's fields.
  bool GetIsIndexField(const db::TField& field) const;
  // The old-values buffer in the old-value state, else the current values.
  uint8_t* GetActiveRecBuf();

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr; }
  void InternalInitFieldDefs() override;
  void InternalFirst() override { position_ = 0; }
  void InternalLast() override { position_ = 2; }
  db::TGetResult GetRecord(uint8_t* buffer, db::TGetMode mode, bool do_check) override;
  uint32_t GetRecordSize() const override;
  void InternalPost() override {}
  void InternalDelete() override {}
  void InternalInitRecord(uint8_t*) override {}
  void InternalSetToRecord(uint8_t*) override {}
  void InternalGotoBookmark(const db::TBookmark&) override {}
  db::TBookmark GetBookmarkData(const uint8_t*) const override { return {}; }
  void SetBookmarkData(uint8_t*, const db::TBookmark&) override {}
  db::TBookmarkFlag GetBookmarkFlag(const uint8_t*) const override { return db::bfCurrent; }
  void SetBookmarkFlag(uint8_t*, db::TBookmarkFlag) override {}
  void BindFields() override {}
  uint8_t* GetActiveRecordBuffer() override;

 private:
  TDataCursor* cursor_ = nullptr;
  bool use_table_descriptors_ = false;
  uint8_t* current_ = nullptr;
  uint8_t* old_ = nullptr;
  int32_t record_number_ = -1;
  int position_ = 0;  // 0 before the record, 1 on it, 2 after it
  std::vector<int16_t> index_fields_;
};

class TKVDBRecord : public AttachedComponent {
 public:
  TKVDBRecord();
  ~TKVDBRecord() override;

  TKVDBRecordDataSet& DataSet() { return *data_set_; }
  // Shows the record: an open dataset is refreshed, a closed one opened.
  void Bind(TDataCursor* cursor, int32_t record_number, uint8_t* current, uint8_t* old, bool use_table_descriptors);
  void Edit();
  // In the edit state: posts when a field was modified, else cancels.
  void EndEdit();
  bool IsEditing() const;

  // Field access for handlers.
  db::TField* FieldByName(std::string_view name) const { return data_set_->FieldByName(name); }

 private:
  std::unique_ptr<TKVDBRecordDataSet> data_set_;
};

}  // namespace kvdb

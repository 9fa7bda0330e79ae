// Data sources and data links: how controls and other datasets follow a
// dataset.
//
// A TDataSource connects one dataset to any number of links. The dataset's
// data events reach every link of every source; a link turns them into the
// calls a follower needs (ActiveChanged, RecordChanged, DataSetChanged,
// DataSetScrolled, LayoutChanged, EditingChanged, UpdateData,
// CheckBrowseMode). Field links follow one field, master links a list of
// fields (master/detail), detail links name the dataset that follows.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/data_set.h"

namespace kvdb::db {

class TDataLink;

class TDataSource : public TComponent {
 public:
  using NotifyEvent = std::function<void(TDataSource&)>;
  using DataChangeEvent = std::function<void(TDataSource&, TField* field)>;

  TDataSource() = default;
  ~TDataSource() override;

  TDataSet* DataSet() const { return data_set_; }
  // A dataset that follows this source (directly or through others) is
  // refused: "Circular data links are not allowed".
  void SetDataSet(TDataSet* data_set);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool on);
  bool AutoEdit() const { return auto_edit_; }
  void SetAutoEdit(bool on) { auto_edit_ = on; }
  // The dataset's state, or inactive while disabled or without dataset.
  TDataSetState State() const { return state_; }
  // Puts the dataset in edit when AutoEdit allows it.
  void Edit();
  bool IsLinkedTo(const TDataSet* data_set) const;

  NotifyEvent OnStateChange;
  DataChangeEvent OnDataChange;
  NotifyEvent OnUpdateData;

  // From the dataset.
  void DataEvent(TDataEvent event, const void* info);

  void AddDataLink(TDataLink* link);
  void RemoveDataLink(TDataLink* link);
  size_t DataLinkCount() const { return links_.size(); }

 private:
  void NotifyLinks(TDataEvent event, const void* info);
  void UpdateState();

  TDataSet* data_set_ = nullptr;
  bool enabled_ = true;
  bool auto_edit_ = true;
  TDataSetState state_ = dsInactive;
  std::vector<TDataLink*> links_;
};

class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return source_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const { return source_ ? source_->DataSet() : nullptr; }
  bool Active() const { return active_; }
  bool Editing() const { return editing_; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool on);
  // Puts the dataset in edit (through the source's AutoEdit); answers Editing.
  bool Edit();
  void UpdateRecord();

  // Called by the source.
  void DataEvent(TDataEvent event, const void* info);

 protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int distance) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField* field) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* field) {}
  virtual void UpdateData() {}
  virtual void DisabledStateChanged() {}

 private:
  friend class TDataSource;
  void UpdateState();
  TDataSource* source_ = nullptr;
  bool active_ = false;
  bool editing_ = false;
  bool read_only_ = false;
  bool updating_ = false;
};

// Follows one field of the dataset: the link of every bound editor.
class TFieldDataLink : public TDataLink {
 public:
  using LinkEvent = std::function<void(TFieldDataLink&)>;
  const std::string& FieldName() const { return field_name_; }
  void SetFieldName(std::string_view name);
  TField* Field() const { return field_; }
  // Whether the control may change the field now.
  bool CanModify() const;
  bool Modified() const { return modified_; }
  // The control changed its text: the next UpdateRecord writes it back.
  void Modify() { modified_ = true; }
  // Drops the control's change and shows the field's value again.
  void Reset();

  LinkEvent OnDataChange, OnUpdateData, OnEditingChange, OnActiveChange;

 protected:
  void ActiveChanged() override;
  void EditingChanged() override;
  void LayoutChanged() override;
  void RecordChanged(TField* field) override;
  void UpdateData() override;

 private:
  void UpdateField();
  std::string field_name_;
  TField* field_ = nullptr;
  bool modified_ = false;
};

// Follows a list of fields of a master dataset (names separated by ";").
class TMasterDataLink : public TDataLink {
 public:
  using LinkEvent = std::function<void(TMasterDataLink&)>;
  explicit TMasterDataLink(TDataSet* detail) : detail_(detail) {}
  const std::string& FieldNames() const { return field_names_; }
  void SetFieldNames(std::string_view names);
  const std::vector<TField*>& Fields() const { return fields_; }
  TDataSet* Detail() const { return detail_; }

  // The master moved or one of the fields changed.
  LinkEvent OnMasterChange;
  // The master closed (or the link lost its fields).
  LinkEvent OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override;
  void RecordChanged(TField* field) override;

 private:
  void UpdateFields();
  TDataSet* detail_;
  std::string field_names_;
  std::vector<TField*> fields_;
};

// A link that names the dataset following it, so that a master can reach its details.
class TDetailDataLink : public TDataLink {
 public:
  virtual TDataSet* DetailDataSet() const { return nullptr; }
};

// Splits "A;B;C" into its names, blanks around each removed.
std::vector<std::string> SplitFieldNames(std::string_view names);

}  // namespace kvdb::db

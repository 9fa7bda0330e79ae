// Data sources, data links, field links and master links.
#include "platform/db/data_source.h"

#include <algorithm>

namespace kvdb::db {

// Cuts the list at each semicolon, strips the spaces around each name and drops names that end up
// empty: " ID ; ;LINE" gives "ID" and "LINE". An empty list runs the loop once and gives no names.
std::vector<std::string> SplitFieldNames(std::string_view names) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    std::string_view part = names.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// TDataSource

TDataSource::~TDataSource() {
  // Walks a copy, because each SetDataSource(nullptr) removes the link from links_ through
  // RemoveDataLink.
  for (TDataLink* l : std::vector<TDataLink*>(links_)) l->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

// A null data_set answers false, so detaching passes the check in SetDataSet. The guard ends the
// walk when the masters form a circle that does not contain this source.
bool TDataSource::IsLinkedTo(const TDataSet* data_set) const {
  // Up from `data_set` through the sources it follows: meeting this source
  // means the dataset already follows it.
  for (int guard = 0; data_set && guard < 10000; ++guard) {
    const TDataSource* s = data_set->GetDataSource();
    if (!s) break;
    if (s == this) return true;
    data_set = s->DataSet();
  }
  return false;
}

void TDataSource::SetDataSet(TDataSet* data_set) {
  if (data_set == data_set_) return;
  // Checked before either side is touched, so a refused dataset leaves the old connection in
  // place.
  if (IsLinkedTo(data_set)) DatabaseError("Circular data links are not allowed", this);
  if (data_set_) data_set_->RemoveDataSource(this);
  data_set_ = data_set;
  if (data_set_) data_set_->AddDataSource(this);
  UpdateState();
}

void TDataSource::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  UpdateState();
}

void TDataSource::Edit() {
  // A disabled source has state_ dsInactive, so it starts no edit; a dataset already in edit or
  // insert is left as it is.
  if (auto_edit_ && state_ == dsBrowse && data_set_) data_set_->Edit();
}

// Disabled or without a dataset, the source counts as inactive whatever the dataset does. state_
// is stored before anyone is told, because the links read it back through State(); they hear of
// the change before OnStateChange does.
void TDataSource::UpdateState() {
  const TDataSetState state = (enabled_ && data_set_) ? data_set_->State() : dsInactive;
  if (state != state_) {
    state_ = state;
    NotifyLinks(deUpdateState, nullptr);
    if (OnStateChange) OnStateChange(*this);
  }
}

void TDataSource::DataEvent(TDataEvent event, const void* info) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (state_ == dsInactive && event != deDisabledStateChange) return;
  NotifyLinks(event, info);
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      // Here info is the changed field, or null for the whole record. The events below pass null
      // instead, since a scroll carries a pointer to an int that must not be read as a field.
      if (OnDataChange) OnDataChange(*this, static_cast<TField*>(const_cast<void*>(info)));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (OnDataChange) OnDataChange(*this, nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(*this);
      break;
    default: break;
  }
}

void TDataSource::NotifyLinks(TDataEvent event, const void* info) {
  // A handler may add or remove links while the loop runs. The copy keeps the iteration valid, and
  // the search in links_ skips a link that an earlier handler removed, whose pointer may be
  // dangling. A link added meanwhile hears only later events.
  for (TDataLink* l : std::vector<TDataLink*>(links_))
    if (std::find(links_.begin(), links_.end(), l) != links_.end()) l->DataEvent(event, info);
}

void TDataSource::AddDataLink(TDataLink* link) {
  if (std::find(links_.begin(), links_.end(), link) == links_.end()) links_.push_back(link);
}

void TDataSource::RemoveDataLink(TDataLink* link) {
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
}

// ---------------------------------------------------------------------------
// TDataLink

TDataLink::~TDataLink() {
  if (source_) source_->RemoveDataLink(this);
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == source_) return;
  if (source_) source_->RemoveDataLink(this);
  source_ = source;
  if (source_) source_->AddDataLink(this);
  UpdateState();
}

void TDataLink::SetReadOnly(bool on) {
  if (on == read_only_) return;
  read_only_ = on;
  UpdateState();
}

// Each flag is stored before its hook runs, so the hook sees the new value and a nested call does
// not fire it again. On opening, ActiveChanged comes before EditingChanged. Set-key counts as
// editing, and a read-only link never does.
void TDataLink::UpdateState() {
  const bool active = source_ && source_->State() != dsInactive;
  if (active != active_) {
    active_ = active;
    ActiveChanged();
  }
  const bool editing = source_ && !read_only_ &&
                       (source_->State() == dsEdit || source_->State() == dsInsert || source_->State() == dsSetKey);
  if (editing != editing_) {
    editing_ = editing;
    EditingChanged();
  }
}

bool TDataLink::Edit() {
  if (!read_only_ && source_) source_->Edit();
  // editing_ changes only in UpdateState, when the source passes on a new state. With auto-edit
  // off and the dataset browsing, the answer is therefore false.
  return editing_;
}

void TDataLink::UpdateRecord() {
  // While set, DataEvent holds back RecordChanged, so the link does not reload its control because
  // of its own write. It must be cleared on an exception too, or the link would stay deaf to
  // record changes.
  updating_ = true;
  try {
    UpdateData();
  } catch (...) {
    updating_ = false;
    throw;
  }
  updating_ = false;
}

void TDataLink::DataEvent(TDataEvent event, const void* info) {
  switch (event) {
    case deUpdateState: UpdateState(); break;
    case deFieldChange:
    case deRecordChange:
      if (!updating_) RecordChanged(static_cast<TField*>(const_cast<void*>(info)));
      break;
    case deDataSetChange: DataSetChanged(); break;
    // The info of a scroll points to its distance; without one the distance is 0.
    case deDataSetScroll: DataSetScrolled(info ? *static_cast<const int*>(info) : 0); break;
    case deLayoutChange:
    case deFieldListChange: LayoutChanged(); break;
    case deUpdateRecord: UpdateRecord(); break;
    case deCheckBrowseMode: CheckBrowseMode(); break;
    case deFocusControl: FocusControl(static_cast<TField*>(const_cast<void*>(info))); break;
    case deDisabledStateChange: DisabledStateChanged(); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// TFieldDataLink

void TFieldDataLink::SetFieldName(std::string_view name) {
  if (name == field_name_) return;
  field_name_ = std::string(name);
  UpdateField();
}

void TFieldDataLink::UpdateField() {
  // Cleared first, so that no old pointer remains when FieldByName raises for a missing name.
  // OnDataChange fires below even without a field, which lets the control empty itself.
  field_ = nullptr;
  if (Active() && !field_name_.empty()) field_ = DataSet()->FieldByName(field_name_);
  modified_ = false;
  if (OnDataChange) OnDataChange(*this);
}

bool TFieldDataLink::CanModify() const {
  return !ReadOnly() && field_ && !field_->ReadOnly() && DataSet() && DataSet()->CanModify();
}

void TFieldDataLink::Reset() {
  modified_ = false;
  if (OnDataChange) OnDataChange(*this);
}

void TFieldDataLink::ActiveChanged() {
  UpdateField();
  if (OnActiveChange) OnActiveChange(*this);
}

void TFieldDataLink::EditingChanged() {
  if (OnEditingChange) OnEditingChange(*this);
}

void TFieldDataLink::LayoutChanged() { UpdateField(); }

void TFieldDataLink::RecordChanged(TField* field) {
  // Null stands for the whole record. A change to another field leaves modified_ alone, so input
  // not yet written back survives it.
  if (field == nullptr || field == field_) {
    modified_ = false;
    if (OnDataChange) OnDataChange(*this);
  }
}

void TFieldDataLink::UpdateData() {
  if (modified_) {
    if (field_ && OnUpdateData) OnUpdateData(*this);
    // Cleared only after the handler returns: if it raises, the input still counts as modified and
    // the next UpdateRecord tries again.
    modified_ = false;
  }
}

// ---------------------------------------------------------------------------
// TMasterDataLink

void TMasterDataLink::SetFieldNames(std::string_view names) {
  if (names == field_names_) return;
  field_names_ = std::string(names);
  UpdateFields();
}

// Looks the names up again and then fires one of two events: OnMasterChange with at least one
// field bound, OnMasterDisable when the master is inactive or the list names no field.
void TMasterDataLink::UpdateFields() {
  fields_.clear();
  if (Active()) {
    for (const std::string& name : SplitFieldNames(field_names_)) fields_.push_back(DataSet()->FieldByName(name));
  }
  if (Active() && !fields_.empty()) {
    if (OnMasterChange) OnMasterChange(*this);
  } else if (OnMasterDisable) {
    OnMasterDisable(*this);
  }
}

void TMasterDataLink::ActiveChanged() {
  // A detail that is not open yet follows when it opens.
  if (detail_ && !detail_->Active()) {
    // The fields are bound already, but neither event fires while the detail is closed.
    fields_.clear();
    if (Active())
      for (const std::string& name : SplitFieldNames(field_names_)) fields_.push_back(DataSet()->FieldByName(name));
    return;
  }
  UpdateFields();
}

void TMasterDataLink::CheckBrowseMode() {
  // Passes the master's check on, so a pending edit in the detail is posted or cancelled as well.
  if (detail_ && detail_->Active()) detail_->CheckBrowseMode();
}

// fields_ holds plain pointers, so a new layout means looking the names up again.
void TMasterDataLink::LayoutChanged() { ActiveChanged(); }

void TMasterDataLink::RecordChanged(TField* field) {
  if (detail_ && !detail_->Active()) return;
  // Key values typed in set-key state do not move the detail. With "ID;LINE" linked, a change to
  // ID or LINE, or a null field for the whole record, fires OnMasterChange; a change to another
  // field does not.
  if (DataSource()->State() != dsSetKey && !fields_.empty() &&
      (field == nullptr || std::find(fields_.begin(), fields_.end(), field) != fields_.end())) {
    if (OnMasterChange) OnMasterChange(*this);
  }
}

}  // namespace kvdb::db

// The dataset core: states, navigation, the edit cycle and notification.
#include "platform/db/data_set.h"

#include <algorithm>
#include <cstring>

#include "platform/db/connection.h"
#include "platform/db/data_source.h"

namespace kvdb::db {

namespace {
// Keeps the current record of a cursor in memory and takes it through opening, browsing, editing
// and closing, while the Internal hooks and GetRecord do the actual reading and writing.
// Navigation positions the cursor, reads into a record buffer and sets the begin and end flags; an
// edit works on the active buffer and keeps a saved copy to return to. The state decides which
// buffer field access uses and which calls are allowed, and the modified flag decides whether
// leaving an edit posts or cancels it. Data sources learn of changes through events, which are
// held back while controls are disabled.
bool EditModes(TDataSetState s) { return s == dsEdit || s == dsInsert || s == dsSetKey; }
}  // namespace

TDataSet::TDataSet()
    : field_defs_(std::make_unique<TFieldDefs>(this, this)), index_defs_(std::make_unique<TIndexDefs>(this, this)) {}

TDataSet::~TDataSet() {
  // Sources and the connection forget this dataset; a derived dataset
  // closes itself in its own destructor, while its hooks still exist.
  for (TDataSource* s : std::vector<TDataSource*>(sources_)) s->SetDataSet(nullptr);
  if (connection_) connection_->UnRegisterClient(this);
}

// ---------------------------------------------------------------------------
// State

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset", this);
}

void TDataSet::SetState(TDataSetState state) {
  if (state_ == state) return;
  // The saved copy counts as the old record only during an edit, so entering another state ends
  // its validity. Edit relies on this exception when it marks the copy valid just before switching
  // to dsEdit.
  if (state != dsEdit) saved_valid_ = false;
  state_ = state;
  modified_ = false;
  DataEvent(deUpdateState);
}

// Swaps the state without an event and without touching the modified flag or the saved copy,
// unlike SetState. The caller keeps the answer and hands it to RestoreState.
TDataSetState TDataSet::SetTempState(TDataSetState state) {
  const TDataSetState old = state_;
  state_ = state;
  return old;
}

void TDataSet::RestoreState(TDataSetState state) { state_ = state; }

void TDataSet::SetActive(bool on) {
  if (on == Active()) return;
  if (on) {
    Fire(BeforeOpen);
    try {
      OpenCursor();
    } catch (...) {
      // A failed opening is undone here, whatever step it reached. The state is set directly, so
      // no state event goes out for a dataset that never got as far as dsBrowse.
      CloseCursor();
      state_ = dsInactive;
      throw;
    }
    SetState(dsBrowse);
    Fire(AfterOpen);
    if (has_record_) Fire(AfterScroll);
  } else {
    DoBeforeClose();
    // The state changes before the cursor closes, so the listeners hear of it while the fields and
    // buffers still exist.
    SetState(dsInactive);
    CloseCursor();
    Fire(AfterClose);
  }
}

void TDataSet::OpenCursor() {
  state_ = dsOpening;
  ++field_layout_serial_;
  InternalOpen();
  // Fields added beforehand through AddField are kept as they are. Otherwise they are built from
  // the definitions, which are read again only if not marked updated, and default_fields_ makes
  // CloseCursor destroy them.
  if (fields_.empty()) {
    if (!field_defs_->Updated()) {
      InternalInitFieldDefs();
      field_defs_->SetUpdated(true);
    }
    CreateFields();
    default_fields_ = true;
  }
  // Reading the first record comes last because it needs the allocated buffers. The state is still
  // dsOpening during all of this; SetActive moves it to dsBrowse afterwards.
  BindFields();
  AllocateBuffers();
  InternalAfterFieldsBound();
  ReadFirst(gmNext);
}

void TDataSet::CloseCursor() {
  ++field_layout_serial_;
  // The test lets this run after an opening that failed before the cursor existed.
  if (IsCursorOpen()) InternalClose();
  has_record_ = false;
  bof_ = eof_ = true;
  if (default_fields_) DestroyFields();
}

void TDataSet::AllocateBuffers() {
  const uint32_t size = GetRecordSize();
  // The buffers share one size, which is what lets them be swapped for one another later.
  for (auto* b : {&active_, &saved_, &temp_, &key_}) b->assign(size, 0);
}

void TDataSet::CreateFields() {
  for (int i = 0; i < field_defs_->Count(); ++i) {
    TFieldDef* def = (*field_defs_)[i];
    if (def->Attributes() & faHiddenCol) continue;
    auto field = std::make_unique<TField>(this, def->Name(), def->DataType(), def->Size());
    field->SetFieldNo(def->FieldNo());
    field->SetRequired(def->Required());
    field->SetReadOnly((def->Attributes() & faReadonly) != 0);
    fields_.push_back(std::move(field));
  }
}

void TDataSet::DestroyFields() {
  fields_.clear();
  default_fields_ = false;
  DataEvent(deFieldListChange);
}

// Lays the data fields out one after another, each as a null flag byte followed by its data. From
// a start of 0, fields of 4 and 2 data bytes get offsets 0 and 5, and bound_size_ becomes 8.
// Fields of other kinds take no room here.
void TDataSet::BindFields() {
  uint32_t offset = RecordDataStart();
  for (auto& f : fields_) {
    if (f->FieldKind() != fkData) continue;
    f->SetOffset(offset);
    offset += 1 + f->DataSize();
  }
  bound_size_ = offset;
}

TField* TDataSet::AddField(std::unique_ptr<TField> field) {
  CheckInactive();
  if (FindField(field->FieldName())) DatabaseErrorFmt("Duplicate field name '%s'", field->FieldName(), this);
  fields_.push_back(std::move(field));
  // Clearing the flag makes the added fields survive a close.
  default_fields_ = false;
  return fields_.back().get();
}

TField* TDataSet::FindField(std::string_view name) const {
  for (const auto& f : fields_)
    if (SameName(f->FieldName(), name)) return f.get();
  return nullptr;
}

TField* TDataSet::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (!f) DatabaseErrorFmt("Field '%s' not found", name, this);
  return f;
}

TField* TDataSet::FieldByNumber(int32_t field_no) const {
  for (const auto& f : fields_)
    if (f->FieldNo() == field_no) return f.get();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Navigation

void TDataSet::InternalInitRecord(uint8_t* buffer) { std::memset(buffer, 0, GetRecordSize()); }

void TDataSet::InternalSetToRecord(uint8_t* buffer) { InternalGotoBookmark(GetBookmarkData(buffer)); }

void TDataSet::UpdateCursorPos() {
  // During an insert the active buffer holds a record that is not stored yet, so there is no
  // bookmark to seek and the cursor stays where it is.
  if (has_record_ && state_ != dsInsert) InternalSetToRecord(active_.data());
}

bool TDataSet::IsEmpty() const { return !has_record_ && state_ != dsInsert; }

int32_t TDataSet::RecordCount() {
  CheckActive();
  return has_record_ ? 1 : 0;
}

// Reads from one end of the table: gmNext gives the first record and sets bof_, gmPrior the last
// one and sets eof_. If no record is found, both flags are set.
void TDataSet::ReadFirst(TGetMode mode) {
  if (mode == gmNext)
    InternalFirst();
  else
    InternalLast();
  has_record_ = GetRecord(active_.data(), mode, true) == grOK;
  if (!has_record_) {
    bof_ = eof_ = true;
  } else {
    bof_ = mode == gmNext;
    eof_ = mode == gmPrior;
  }
}

void TDataSet::First() {
  CheckBrowseMode();
  Fire(BeforeScroll);
  ReadFirst(gmNext);
  DataEvent(deDataSetChange);
  Fire(AfterScroll);
}

void TDataSet::Last() {
  CheckBrowseMode();
  Fire(BeforeScroll);
  ReadFirst(gmPrior);
  DataEvent(deDataSetChange);
  Fire(AfterScroll);
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  // Nothing is fired when no move is possible, but a pending edit has already been posted or
  // cancelled by the line above.
  if (distance == 0 || (distance > 0 && eof_) || (distance < 0 && bof_)) return 0;
  Fire(BeforeScroll);
  int moved = 0;
  const TGetMode mode = distance > 0 ? gmNext : gmPrior;
  const int steps = distance > 0 ? distance : -distance;
  if (has_record_) {
    bof_ = eof_ = false;
    UpdateCursorPos();
    // Each record is read into temp_ and swapped in only on success, so running off the end keeps
    // the last good record active. With two records after the current one, MoveBy(5) swaps twice,
    // fails on the third read, sets eof_ and answers 2; the same distance backward would answer
    // -2.
    while (moved < steps) {
      if (GetRecord(temp_.data(), mode, true) != grOK) {
        (mode == gmNext ? eof_ : bof_) = true;
        break;
      }
      CheckWalkStep(active_.data(), temp_.data());
      std::swap(active_, temp_);
      ++moved;
    }
  } else {
    bof_ = eof_ = true;
  }
  // The event carries a pointer to a local variable, so a listener must read the count during the
  // call and not keep the pointer.
  if (moved) DataEvent(deDataSetScroll, &moved);
  Fire(AfterScroll);
  return distance > 0 ? moved : -moved;
}

void TDataSet::Next() { MoveBy(1); }
void TDataSet::Prior() { MoveBy(-1); }

// Tries the record at the cursor, then the next, then the previous, and treats the dataset as
// empty if none can be read. A hit clears both end flags even when it lands on the first or last
// record; a later move finds the end by failing to read.
void TDataSet::ReadCurrentOrNearest() {
  for (TGetMode mode : {gmCurrent, gmNext, gmPrior}) {
    if (GetRecord(active_.data(), mode, false) == grOK) {
      has_record_ = true;
      bof_ = eof_ = false;
      return;
    }
  }
  has_record_ = false;
  bof_ = eof_ = true;
}

// Seeks the record held in the active buffer before reading, so the cursor may have been moved
// elsewhere in the meantime. If that record is gone, a neighbour takes its place.
void TDataSet::Resync() {
  if (has_record_)
    InternalSetToRecord(active_.data());
  else
    InternalFirst();
  ReadCurrentOrNearest();
  DataEvent(deDataSetChange);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  Fire(BeforeRefresh);
  UpdateCursorPos();
  InternalRefresh();
  Resync();
  Fire(AfterRefresh);
}

void TDataSet::ForEachRecord(const std::function<bool(TDataSet&)>& visit) {
  CheckActive();
  if (state_ != dsBrowse) DatabaseError("Dataset not in browse mode", this);
  // Ended last, after the current record is read back.
  BeginRecordWalk();
  // Declared before the other locals so that its destructor runs after theirs, on a normal end and
  // on an exception alike.
  struct WalkEnd {
    TDataSet* data_set;
    ~WalkEnd() { data_set->EndRecordWalk(); }
  } walk_end{this};
  // The visited record lives in a buffer of its own that stands in for the
  // active one while the visitor reads it; the current record's buffer and
  // flags are put back untouched.
  std::vector<uint8_t> walk(active_.size(), 0);
  // The record visited before, for the check of each step.
  std::vector<uint8_t> previous(active_.size(), 0);
  bool has_previous = false;
  const bool had_record = has_record_;
  std::swap(active_, walk);
  // In browse state the field accessors answer no data without a current record, so the flag must
  // be on while the visitor reads.
  has_record_ = true;
  // The buffer is swapped back before the cursor is moved, so the current record is in place again
  // even if the seek raises.
  auto restore = [&] {
    std::swap(active_, walk);
    has_record_ = had_record;
    if (has_record_)
      InternalSetToRecord(active_.data());
    else
      InternalFirst();
  };
  try {
    InternalFirst();
    while (GetRecord(active_.data(), gmNext, true) == grOK) {
      if (has_previous) CheckWalkStep(previous.data(), active_.data());
      if (!visit(*this)) break;
      // The visited record becomes the previous one without a copy, and the older buffer is
      // overwritten by the next read. After records A and B have been read, the check receives A
      // in previous and B in active_.
      std::swap(active_, previous);
      has_previous = true;
    }
  } catch (...) {
    try {
      restore();
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
  restore();
}

// ---------------------------------------------------------------------------
// Bookmarks

TBookmark TDataSet::GetBookmark() {
  // The answer is empty when no stored record is current. GotoBookmark ignores an empty bookmark,
  // so saving and restoring a position on an empty dataset does nothing.
  if (!has_record_ || state_ == dsInsert || GetBookmarkFlag(active_.data()) != bfCurrent) return {};
  return GetBookmarkData(active_.data());
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  Fire(BeforeScroll);
  InternalGotoBookmark(bookmark);
  ReadCurrentOrNearest();
  DataEvent(deDataSetChange);
  Fire(AfterScroll);
}

bool TDataSet::BookmarkValid(const TBookmark& bookmark) { return !bookmark.empty(); }

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Two empty bookmarks are equal, and an empty one sorts before one that is not. The rest follow
  // the bookmark type's own ordering.
  if (a.empty() || b.empty()) return a.empty() && b.empty() ? 0 : (a.empty() ? -1 : 1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Editing

void TDataSet::CheckCanModifyData() {
  if (!GetCanModify()) DatabaseError("Cannot modify a read-only dataset", this);
}

// Swapping leaves the abandoned edit in saved_, which is harmless because the copy no longer
// counts as valid once the edit state is left.
void TDataSet::RestoreSaved() {
  std::swap(active_, saved_);
  has_record_ = saved_has_record_;
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  CheckActive();
  // Editing a dataset without records starts a new one.
  if (!has_record_) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModifyData();
  Fire(BeforeEdit);
  UpdateCursorPos();
  InternalEdit();
  // The copy is taken after InternalEdit: if that raises, the dataset is still browsing, and
  // whatever it leaves in the buffer is what Cancel brings back.
  saved_ = active_;
  saved_has_record_ = has_record_;
  saved_valid_ = true;
  SetState(dsEdit);
  DataEvent(deRecordChange);
  Fire(AfterEdit);
}

void TDataSet::Insert() { BeginInsertAppend(false); }
void TDataSet::Append() { BeginInsertAppend(true); }

void TDataSet::BeginInsertAppend(bool append) {
  CheckBrowseMode();
  CheckCanModifyData();
  Fire(BeforeInsert);
  Fire(BeforeScroll);
  // An append moves the cursor to the end at once: standing on the current
  // record first would cost a seek for nothing (a cancel seeks it again).
  if (!append) UpdateCursorPos();
  // Saved before the cursor moves and the buffer is blanked, because a cancel finds its way back
  // through the bookmark in this copy. The record flag is saved too, since the insert may start
  // from an empty dataset.
  saved_ = active_;
  saved_has_record_ = has_record_;
  if (append) InternalLast();
  InternalInsert();
  InternalInitRecord(active_.data());
  SetBookmarkFlag(active_.data(), append ? bfEOF : bfInserted);
  bof_ = eof_ = false;
  SetState(dsInsert);
  try {
    // Runs in dsInsert so that handlers may set field values. If one raises, the old record
    // returns to the buffer and Resync brings the cursor back to it.
    DoOnNewRecord();
  } catch (...) {
    RestoreSaved();
    SetState(dsBrowse);
    Resync();
    throw;
  }
  // Values set by the new-record handlers do not count as user changes, so moving away from an
  // untouched new record cancels it instead of posting it.
  modified_ = false;
  DataEvent(deDataSetChange);
  Fire(AfterInsert);
  Fire(AfterScroll);
}

void TDataSet::UpdateRecord() {
  if (!EditModes(state_)) DatabaseError("Dataset not in edit or insert mode", this);
  DataEvent(deUpdateRecord);
}

void TDataSet::CheckRequiredFields() {
  for (const auto& f : fields_) {
    // Read-only fields are exempt, as SetFieldData refuses to fill them in this state. The first
    // empty field stops the check, after the sources have been told which one it is.
    if (f->Required() && !f->ReadOnly() && f->FieldKind() == fkData && f->IsNull()) {
      DataEvent(deFocusControl, f.get());
      DatabaseErrorFmt("Field '%s' must have a value", f->DisplayName());
    }
  }
}

void TDataSet::Post() {
  UpdateRecord();
  if (state_ == dsSetKey) {
    PostKeyBuffer(true);
    return;
  }
  // UpdateRecord has already refused the other states, but the listeners it tells may have ended
  // the edit themselves.
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode);
  Fire(BeforePost);
  CheckRequiredFields();
  // The state changes only after the write succeeds. If a handler, the required-field check or the
  // write itself raises, the dataset stays in edit or insert with its buffer kept, and the caller
  // can correct the values or cancel.
  InternalPost();
  SetState(dsBrowse);
  // The dataset's InternalPost leaves its cursor on the record it wrote.
  ReadCurrentOrNearest();
  DataEvent(deDataSetChange);
  Fire(AfterPost);
}

void TDataSet::Cancel() {
  if (state_ == dsSetKey) {
    PostKeyBuffer(false);
    return;
  }
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode);
  Fire(BeforeCancel);
  const bool was_insert = state_ == dsInsert;
  InternalCancel();
  SetState(dsBrowse);
  RestoreSaved();
  // An insert begun on an empty dataset has no record to go back to, so only the flags are set. In
  // the other cases the restored record is sought and read again.
  if (was_insert && !has_record_) {
    bof_ = eof_ = true;
    DataEvent(deDataSetChange);
  } else {
    Resync();
  }
  Fire(AfterCancel);
}

void TDataSet::Delete() {
  CheckActive();
  // A record being inserted is not stored yet, so deleting it means giving it up.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (!has_record_) DatabaseError("Cannot perform this operation on an empty dataset", this);
  // Only the event is sent. Calling CheckBrowseMode instead would post a changed record just
  // before deleting it.
  DataEvent(deCheckBrowseMode);
  Fire(BeforeDelete);
  Fire(BeforeScroll);
  UpdateCursorPos();
  InternalDelete();
  SetState(dsBrowse);
  // The cursor stands where the record was: the next one, else the previous.
  ReadCurrentOrNearest();
  DataEvent(deDataSetChange);
  Fire(AfterDelete);
  Fire(AfterScroll);
}

// Brings an open dataset out of editing or key entry before an operation that needs it browsing.
// Navigation, Edit and Insert go through here, which is why moving to another record can write the
// current one or raise its posting errors.
void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      // This must precede the test of modified_, since a listener may write a field in answer to
      // the event and so turn a cancel into a post.
      UpdateRecord();
      if (modified_)
        Post();
      else
        Cancel();
      break;
    case dsSetKey: PostKeyBuffer(true); break;
    default: break;
  }
}

// The old contents are lost, so neither a current record nor an old value remains; a record must
// be read again before fields have data.
void TDataSet::ReallocateBuffers() {
  AllocateBuffers();
  has_record_ = false;
  saved_valid_ = false;
}

// Accepts the cursor's present position, where Resync would first return to the record in the
// active buffer.
void TDataSet::ResyncAtCursor() {
  ReadCurrentOrNearest();
  DataEvent(deDataSetChange);
}

void TDataSet::ClearFields() {
  if (!EditModes(state_)) DatabaseError("Dataset not in edit or insert mode", this);
  InternalInitRecord(active_.data());
  DataEvent(deDataSetChange);
}

// ---------------------------------------------------------------------------
// Field data

uint8_t* TDataSet::GetActiveRecordBuffer() {
  // The same field reads a different record depending on the state. Old values come from the saved
  // copy only while an edit keeps it valid, otherwise from the active record, and calculation and
  // filter states prefer temp_buffer_ when it is set.
  switch (state_) {
    case dsInactive:
    case dsOpening: return nullptr;
    case dsSetKey: return key_.data();
    case dsCalcFields:
    case dsFilter: return temp_buffer_ ? temp_buffer_ : active_.data();
    case dsOldValue: return saved_valid_ ? saved_.data() : (has_record_ ? active_.data() : nullptr);
    case dsEdit:
    case dsInsert: return active_.data();
    default: return has_record_ ? active_.data() : nullptr;
  }
}

bool TDataSet::GetFieldData(const TField& field, uint8_t* buffer) {
  const uint8_t* record = GetActiveRecordBuffer();
  const uint32_t size = field.DataSize();
  // The sum is made in 64 bits so that a large offset cannot wrap around. A field at offset 5 with
  // 2 data bytes needs a record of at least 8 bytes. A false answer covers both a missing record
  // and a null value, and leaves the caller's buffer untouched.
  if (!record || uint64_t(field.Offset()) + 1 + size > active_.size()) return false;
  if (record[field.Offset()] == 0) return false;
  std::memcpy(buffer, record + field.Offset() + 1, size);
  return true;
}

std::optional<TDataSet::TFieldPlace> TDataSet::FieldPlace(const TField&) { return std::nullopt; }

void TDataSet::SetFieldData(TField& field, const uint8_t* buffer) {
  switch (state_) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc: break;
    default: DatabaseError("Dataset not in edit or insert mode", this);
  }
  // Key entry and filtering fill in comparison values rather than the stored record, so read-only
  // fields may be set there.
  if (field.ReadOnly() && state_ != dsSetKey && state_ != dsFilter)
    DatabaseErrorFmt("Field '%s' cannot be modified", field.DisplayName());
  uint8_t* record = GetActiveRecordBuffer();
  const uint32_t size = field.DataSize();
  if (!record || uint64_t(field.Offset()) + 1 + size > active_.size()) return;
  // The validation handler sees the new value; a refusal puts the old one back.
  std::vector<uint8_t> before(record + field.Offset(), record + field.Offset() + 1 + size);
  // A null buffer makes the field null: its flag becomes 0 and its data bytes are zeroed.
  record[field.Offset()] = buffer ? 1 : 0;
  if (buffer)
    std::memcpy(record + field.Offset() + 1, buffer, size);
  else
    std::memset(record + field.Offset() + 1, 0, size);
  try {
    field.Validate();
  } catch (...) {
    std::memcpy(record + field.Offset(), before.data(), before.size());
    throw;
  }
  // Calculated, filter and new-value writes are not user edits, so they neither mark the record
  // modified nor notify anyone. For the others the flag is set before the handlers run.
  if (state_ != dsCalcFields && state_ != dsFilter && state_ != dsNewValue) {
    modified_ = true;
    field.Changed();
    DataEvent(deFieldChange, &field);
  }
}

std::optional<std::vector<uint8_t>> TDataSet::GetBlobData(const TField&) { return std::nullopt; }

void TDataSet::SetBlobData(TField& field, const std::vector<uint8_t>*) {
  DatabaseErrorFmt("Field '%s' cannot be modified", field.DisplayName());
}

// Reads a field as of another state without switching state_. Only dsOldValue during a valid edit
// selects the saved copy; other requests read the active buffer.
Value TDataSet::GetStateFieldValue(TDataSetState state, const TField& field) {
  const std::vector<uint8_t>& record = (state == dsOldValue && saved_valid_) ? saved_ : active_;
  const uint32_t size = field.DataSize();
  if (record.empty() || uint64_t(field.Offset()) + 1 + size > record.size() || record[field.Offset()] == 0)
    return Value::Null();
  return field.NativeToValue(record.data() + field.Offset() + 1);
}

// ---------------------------------------------------------------------------
// Filters

void TDataSet::SetFilterText(std::string_view text) { filter_text_ = std::string(text); }
void TDataSet::SetFiltered(bool on) { filtered_ = on; }
void TDataSet::SetFilterOptions(TFilterOptions options) { filter_options_ = options; }

// ---------------------------------------------------------------------------
// Notification

void TDataSet::DisableControls() {
  if (disable_count_++ == 0) {
    disabled_state_ = state_;
    disabled_changes_ = false;
    // Sent straight to the sources because the count is already 1 and TellSources would hold this
    // event back.
    for (TDataSource* s : std::vector<TDataSource*>(sources_)) s->DataEvent(deDisabledStateChange, nullptr);
  }
}

void TDataSet::EnableControls() {
  // Calls nest: after two DisableControls the first EnableControls only lowers the count to 1, and
  // the second one notifies. A surplus call is ignored.
  if (disable_count_ == 0 || --disable_count_ > 0) return;
  for (TDataSource* s : std::vector<TDataSource*>(sources_)) s->DataEvent(deDisabledStateChange, nullptr);
  // A close and a reopen while disabled leave the state as it was, yet the
  // sources learnt of the close: they learn of the reopen here.
  if (disabled_state_ != state_ || disabled_changes_) DataEvent(deUpdateState);
  // A general refresh is due only if the dataset was open when controls were disabled and is open
  // now; an opening or closing is covered by the state event.
  if (disabled_state_ != dsInactive && state_ != dsInactive) DataEvent(deDataSetChange);
}

void TDataSet::TellSources(TDataEvent event, const void* info) {
  // While controls are disabled only a state change passes, so that links
  // learn that the dataset closed; the rest is caught up at EnableControls.
  if (disable_count_ > 0 && !(event == deUpdateState && state_ == dsInactive)) {
    disabled_changes_ = true;
    return;
  }
  // A few listeners are told from a copy on the stack (a copy, because a
  // listener may add or remove sources as it is told).
  if (sources_.empty()) return;
  constexpr size_t kFewSources = 8;
  // Up to eight sources need no heap allocation for the copy, which matters because events are
  // sent for every scroll and field change.
  if (sources_.size() <= kFewSources) {
    TDataSource* few[kFewSources];
    const size_t n = sources_.size();
    std::copy(sources_.begin(), sources_.end(), few);
    for (size_t i = 0; i < n; ++i) few[i]->DataEvent(event, info);
    return;
  }
  for (TDataSource* s : std::vector<TDataSource*>(sources_)) s->DataEvent(event, info);
}

// Used to detect a circular master link. The step limit ends the climb even if the chain already
// loops without passing through this dataset.
bool TDataSet::IsLinkedTo(const TDataSource* source) const {
  // Up from `source` through the masters of its datasets: meeting this
  // dataset means it already leads to `source`.
  for (int guard = 0; source && guard < 10000; ++guard) {
    const TDataSet* d = source->DataSet();
    if (!d) break;
    if (d == this) return true;
    source = d->GetDataSource();
  }
  return false;
}

void TDataSet::AddDataSource(TDataSource* source) {
  if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) sources_.push_back(source);
}

void TDataSet::RemoveDataSource(TDataSource* source) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

void TDataSet::SetConnection(TCustomConnection* connection) {
  // Setting the same connection again keeps the dataset's place in the registration order, which
  // decides the order of closing.
  if (connection == connection_) return;
  if (connection_) connection_->UnRegisterClient(this);
  connection_ = connection;
  if (connection_) connection_->RegisterClient(this);
}

}  // namespace kvdb::db

// TKVDBDataSet: the expression and record-callback filters on the cursor,
// searching by the filters (FindFirst, FindNext, FindPrior, FindLast), the
// record counts in their two modes, the record number, and Refresh.
//
// Up to two filters of the cursor belong to the dataset: one made from
// Filter and FilterOptions, one that asks OnFilterRecord about each record.
// They are active while Filtered is set, or for the length of a search.
#include <cstring>

#include "engine/components/kvdb_data_set.h"
#include "engine/components/kvdb_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"

namespace kvdb {

using namespace db;

namespace {

// Thrown through the cursor to stop building the callback filter at the
// first exception of OnFilterRecord; never leaves this file.
struct FilterBuildStopped {};

}  // namespace

// ---------------------------------------------------------------------------
// Installing and activating the filters

TFilter* TKVDBDataSet::NewExpressionFilter(std::string_view text, TFilterOptions options) {
  return cursor_->AddFilter(text, {.no_partial_compare = (options & foNoPartialCompare) != 0,
                                   .case_insensitive = (options & foCaseInsensitive) != 0});
}

TFilter* TKVDBDataSet::NewCallbackFilter() {
  return cursor_->AddFilter(
      {}, {.callback = [this](uint32_t, const uint8_t* record, int32_t) { return AcceptRecord(record); }});
}

void TKVDBDataSet::SetFilterHandle(TFilter*& slot, TFilter* filter) {
  TFilter* old = slot;
  slot = nullptr;
  if (!(Filtered() || filters_forced_)) {
    if (old) cursor_->DropFilter(old);
    slot = filter;
    return;
  }
  UpdateCursorPos();
  if (old) cursor_->DropFilter(old);
  if (!filter) return;
  const bool callback = &slot == &callback_filter_;
  if (callback) ++filter_build_depth_;
  try {
    cursor_->ActivateFilter(filter);
  } catch (const FilterBuildStopped&) {
    // OnFilterRecord failed while the cursor asked it about every record:
    // the build stops at the first failure, which the program is shown once.
    // The dataset goes on without the half-built filter, as if every record
    // had been accepted.
    --filter_build_depth_;
    std::exception_ptr failure = filter_failure_;
    filter_failure_ = nullptr;
    cursor_->DropFilter(filter);
    HandleApplicationException(failure);
    return;
  } catch (...) {
    if (callback) --filter_build_depth_;
    filter_failure_ = nullptr;
    // A filter that could not be built must not be left active half-built.
    try {
      cursor_->DropFilter(filter);
    } catch (...) {
    }
    throw;
  }
  if (callback) --filter_build_depth_;
  slot = filter;
}

void TKVDBDataSet::ActivateFilters() {
  filter_build_seconds_ = 0;
  if (!cursor_) return;
  if (!Filter().empty()) {
    SetFilterHandle(expression_filter_, NewExpressionFilter(Filter(), FilterOptions()));
    filter_build_seconds_ += cursor_->LastActivationSeconds();
  }
  if (OnFilterRecord) {
    SetFilterHandle(callback_filter_, NewCallbackFilter());
    filter_build_seconds_ += cursor_->LastActivationSeconds();
  }
}

void TKVDBDataSet::InternalAfterFieldsBound() {
  if (Filtered()) ActivateFilters();
}

void TKVDBDataSet::DeactivateFilters() {
  if (!cursor_) return;
  if (callback_filter_) cursor_->DeactivateFilter(callback_filter_);
  if (expression_filter_) cursor_->DeactivateFilter(expression_filter_);
}

bool TKVDBDataSet::AcceptRecord(const uint8_t* record) {
  if (!OnFilterRecord) return true;
  // A build stops at the first failure. A server building the filter of a
  // remote cursor still asks about the records left (it hears the failure
  // with the reply): they are not offered to the handler again.
  if (filter_build_depth_ > 0 && filter_failure_) throw FilterBuildStopped{};
  // The handler reads the record through the fields in the filter state; it
  // gets a copy, so that whatever it writes stays out of the cursor.
  if (filter_record_.size() < record_size_) filter_record_.assign(record_size_, 0);
  std::memcpy(filter_record_.data(), record, record_size_);
  uint8_t* outer_buffer = TempBufferTarget();
  SetTempBuffer(filter_record_.data());
  const TDataSetState outer_state = SetTempState(dsFilter);
  bool accept = true;
  try {
    OnFilterRecord(*this, accept);
  } catch (...) {
    RestoreState(outer_state);
    SetTempBuffer(outer_buffer);
    if (filter_build_depth_ > 0) {
      if (!filter_failure_) filter_failure_ = std::current_exception();
      throw FilterBuildStopped{};
    }
    // A record asked about on its own (after a change, or while the cursor
    // catches up with another session's changes): the record keeps the
    // Accept the handler left. A run of failures is shown once.
    if (!filter_failing_) {
      filter_failing_ = true;
      HandleApplicationException(std::current_exception());
    }
    return accept;
  }
  RestoreState(outer_state);
  SetTempBuffer(outer_buffer);
  filter_failing_ = false;
  return accept;
}

// ---------------------------------------------------------------------------
// The properties

void TKVDBDataSet::SetFiltered(bool on) {
  if (!Active()) {
    TDataSet::SetFiltered(on);
    return;
  }
  CheckBrowseMode();
  if (Filtered() != on) {
    TDataSet::SetFiltered(on);
    try {
      if (on)
        ActivateFilters();
      else
        DeactivateFilters();
    } catch (...) {
      TDataSet::SetFiltered(!on);
      throw;
    }
  }
  First();
}

void TKVDBDataSet::SetFilterText(std::string_view text) { SetFilterData(text, FilterOptions()); }

void TKVDBDataSet::SetFilterOptions(TFilterOptions options) { SetFilterData(Filter(), options); }

void TKVDBDataSet::SetFilterData(std::string_view text, TFilterOptions options) {
  const bool in_force = Active() && Filtered();
  if (in_force) {
    CheckBrowseMode();
    if (text != Filter() || options != FilterOptions()) {
      SetFilterHandle(expression_filter_, text.empty() ? nullptr : NewExpressionFilter(text, options));
      filter_build_seconds_ = cursor_->LastActivationSeconds();
    }
  }
  TDataSet::SetFilterText(text);
  TDataSet::SetFilterOptions(options);
  if (in_force) First();
}

void TKVDBDataSet::SetOnFilterRecord(FilterRecordEvent handler) {
  if (!Active() || !Filtered()) {
    OnFilterRecord = std::move(handler);
    return;
  }
  CheckBrowseMode();
  OnFilterRecord = std::move(handler);
  SetFilterHandle(callback_filter_, OnFilterRecord ? NewCallbackFilter() : nullptr);
  filter_build_seconds_ = cursor_->LastActivationSeconds();
  First();
}

void TKVDBDataSet::SetFilterActive(bool on) {
  if (!Active() || on == filters_forced_) return;
  CheckBrowseMode();
  filters_forced_ = on;
  if (on)
    ActivateFilters();
  else
    DeactivateFilters();
}

void TKVDBDataSet::SaveAndClearFilter() {
  saved_filter_ = {Filtered(),       filters_forced_,      Filter(), FilterOptions(), expression_filter_,
                   callback_filter_, filter_build_seconds_};
  TDataSet::SetFiltered(false);
  TDataSet::SetFilterText("");
  TDataSet::SetFilterOptions(0);
  filters_forced_ = false;
  expression_filter_ = callback_filter_ = nullptr;
  filter_build_seconds_ = 0;
  for (int i = 0; i < kKeyRoleCount; ++i) {
    saved_key_buffers_[i] = key_buffers_[i];
    std::fill(key_buffers_[i].begin(), key_buffers_[i].end(), 0);
  }
}

void TKVDBDataSet::RestoreFilter() {
  TDataSet::SetFiltered(saved_filter_.filtered);
  TDataSet::SetFilterText(saved_filter_.text);
  TDataSet::SetFilterOptions(saved_filter_.options);
  filters_forced_ = saved_filter_.forced;
  expression_filter_ = saved_filter_.expression;
  callback_filter_ = saved_filter_.callback;
  filter_build_seconds_ = saved_filter_.build_seconds;
  for (int i = 0; i < kKeyRoleCount; ++i) key_buffers_[i] = saved_key_buffers_[i];
  // The range is applied again from the buffers.
  for (KeyRole role : {kKeyAppliedStart, kKeyAppliedEnd})
    std::fill(key_buffers_[role].begin(), key_buffers_[role].end(), 0);
  SetCursorRange();
}

void TKVDBDataSet::ResetFilters() {
  SetFiltered(false);
  SetFilterActive(false);
  SetOnFilterRecord(nullptr);
  SetFilterText("");
  SetFilterOptions(0);
  ResetCursorRange();
}

// ---------------------------------------------------------------------------
// Searching by the filters

bool TKVDBDataSet::FindRecord(bool restart, bool forward) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  SetFound(false);
  UpdateCursorPos();
  // An unfiltered dataset searches with its filters, for the search only.
  const bool for_search = !Filtered();
  if (for_search) SetFilterActive(true);
  try {
    uint16_t status;
    if (forward) {
      if (restart) cursor_->SetToBegin();
      status = cursor_->GetNextRecord(nullptr);
    } else {
      if (restart) cursor_->SetToEnd();
      status = cursor_->GetPriorRecord(nullptr);
    }
    if (status == kStatusOk) {
      // Exactly the record found: one deleted meanwhile is no find.
      bool there = true;
      try {
        GetRecord(TempBuffer(), gmCurrent, true);
      } catch (const EKVDBEngineError& e) {
        if (e.ErrorCode() != KVDB_NOCURRREC && e.ErrorCode() != KVDB_KEYORRECDELETED) throw;
        there = false;
      }
      if (there) {
        ResyncAtCursor();
        SetFound(true);
      }
    } else if (status != KVDB_BOF && status != KVDB_EOF) {
      cursor_->RaiseIfError(status);
    }
    if (Found() && AfterScroll) AfterScroll(*this);
  } catch (...) {
    if (for_search) SetFilterActive(false);
    throw;
  }
  if (for_search) SetFilterActive(false);
  return Found();
}

// ---------------------------------------------------------------------------
// Record counts, record number, refresh

namespace {
bool FastRecordCounts() { return !GetEngineComponent()->FilterRecordCounts(); }
}  // namespace

int32_t TKVDBDataSet::RecordCount() {
  CheckActive();
  if (!cursor_) return 0;
  if (FastRecordCounts() && (cursor_->FiltersActive() || cursor_->IsLiveResult()))
    return int32_t(cursor_->GetTotalRecordCount());
  return cursor_->GetRecordCount();
}

int32_t TKVDBDataSet::GetCursorRecordCount() { return cursor_ ? cursor_->GetRecordCount() : 0; }

bool TKVDBDataSet::IsSequenced() {
  // Only where RecordCount is the number of records shown (in both modes).
  return cursor_ && !cursor_->FiltersActive() && !cursor_->IsLiveResult();
}

void TKVDBDataSet::SetRecNo(int32_t rec_no) {
  CheckBrowseMode();
  if (rec_no == RecNo()) return;
  if (BeforeScroll) BeforeScroll(*this);
  cursor_->SetToRecNo(rec_no);
  ResyncAtCursor();
  if (AfterScroll) AfterScroll(*this);
}

void TKVDBDataSet::InternalRefresh() {
  if (cursor_) cursor_->Refresh();
}

}  // namespace kvdb

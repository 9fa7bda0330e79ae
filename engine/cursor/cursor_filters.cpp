// The cursor's filters: adding, dropping, activating and re-evaluating them,
// the bitmap of visible records (the range bitmap intersected with every
// active filter's bitmap), the filtered record count, and the sorted key list
// that serves navigation when only a few records pass. The per-record upkeep
// keeps all of it current while this cursor changes records; a change made by
// another session rebuilds it through RefreshRangeAndFilters.
#include <algorithm>
#include <chrono>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/filter_evaluation.h"
#include "engine/expr/parser.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/expr/verifier.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

// AddFilter tests this before it parses or sends anything, so a list of 64 filters refuses the
// 65th with KVDB_INTERNALLIMIT and stays as it was.
constexpr size_t kMaxFilters = 64;

[[noreturn]] void RaiseFilterError(const TDataCursor& cursor, const std::string& message) {
  RaiseError(KVDB_INVALIDFILTER, {.table = cursor.GetDisplayTableName(),
                                  .database = cursor.GetDatabaseName(),
                                  .message = message,
                                  .line = 0,
                                  .column = 0});
}

// Runs the local part of a filter operation inside one read operation; the
// read always ends, also when the work fails.
template <class Work>
void InReadOperation(TDataCursor& cursor, Work&& work) {
  // Stands outside the try block: if beginning the read throws, no EndRead is issued for a read
  // that was not begun.
  cursor.BeginReadOperation();
  try {
    cursor.RunFilterWork(work);
  } catch (...) {
    cursor.EndRead();
    throw;
  }
  cursor.EndRead();
}

}  // namespace

// Creates the workspace on first use and keeps it in the filter set. Its record and key buffers
// are shared scratch: RecordInRange, UpdateKeyListForChange and RemoveFromKeyList each overwrite
// work.key, so a key left there does not survive a call to another of them.
FilterWorkspace& TDataCursor::FilterWork() {
  if (!filter_set_.work) filter_set_.work = std::make_shared<FilterWorkspace>(this);
  return *filter_set_.work;
}

// ---------------------------------------------------------------------------
// Adding and removing filters

TFilter* TDataCursor::AddFilter(std::string_view text, const FilterAddOptions& options) {
  // The sources are tried in a fixed order: text first, then a ready expression tree, then the
  // callback. A caller that passes both text and a tree to a local cursor gets a filter built from
  // the text alone. Adding a filter builds no bitmap; that is left to ActivateFilter.
  const bool no_partial_compare = options.no_partial_compare;
  const bool case_insensitive = options.case_insensitive;
  const bool estimate = options.estimate;
  const bool late = options.late;
  FilterCallback callback = options.callback;
  const bool owns_expression = options.owns_expression;
  TExpToken* expression = options.expression;
  if (filter_set_.list.size() >= kMaxFilters)
    RaiseError(KVDB_INTERNALLIMIT, {.table = GetDisplayTableName(), .database = GetDatabaseName()});
  std::unique_ptr<TFilter> filter;
  if (auto* r = Remote()) {
    // The server parses, optimises and evaluates; the client keeps a proxy.
    const bool is_callback = text.empty() && expression == nullptr;
    // Checked before the request goes out, so an empty specification never creates a filter on the
    // server.
    if (is_callback && !callback) RaiseFilterError(*this, "invalid filter specified");
    const RemoteCursorLink::RemoteFilter remote =
        is_callback
            ? r->AddCallbackFilter(*this, late)
            : r->AddExpressionFilter(*this, text, expression, no_partial_compare, case_insensitive, estimate, late);
    filter = std::make_unique<TFilter>(this, is_callback ? std::move(callback) : FilterCallback{}, estimate, late,
                                       owns_expression && !is_callback, is_callback ? nullptr : expression);
    // The handle names this filter in later drop, activate and deactivate requests, while callers
    // keep using the proxy's pointer.
    filter->RemoteHandle = int32_t(remote.handle);
    filter->Level = remote.level;
  } else if (!text.empty()) {
    FilterWorkspace& work = FilterWork();
    TExpressionParser parser(&work.statement);
    parser.ErrorCode = KVDB_INVALIDFILTER;
    parser.DatabaseName = GetDatabaseName();
    parser.TableName = GetDisplayTableName();
    parser.ContextName = "filter expression";
    parser.Statement = &work.statement;
    parser.SetText(text, 1, 1);
    parser.NextToken();
    // Tokens after a complete condition are not read.
    ExpressionPtr tree(parser.ParseExpression(4));

    TExpressionVerifier verifier(&work.statement);
    verifier.ErrorCode = KVDB_INVALIDFILTER;
    verifier.DatabaseName = parser.DatabaseName;
    verifier.TableName = parser.TableName;
    verifier.ContextName = parser.ContextName;
    verifier.SetColumnResolver(&work.columns);
    // Verification comes before the type test below, so that DataType is read from a checked tree.
    // An expression that yields a number, such as a bare sum, is refused there.
    verifier.Verify(*tree, true, true);
    if (tree->DataType != dtBoolean) RaiseFilterError(*this, "filter expression must be a boolean expression");

    // A comparison written constant-first is turned round so the column
    // stands left, where the optimiser looks for it.
    for (TExpToken* node = tree.get(); node != nullptr; node = node->Left) {
      // The walk goes down through unary nodes only and stops at the first other node. For NOT (5
      // < Age) it passes the NOT, reaches the comparison, finds a column only on the right and
      // reverses it. For Age > 5 the left side already names a column, so nothing changes.
      if (node->Kind == ekBinary && IsComparisonOp(node->Op)) {
        if (node->Left && node->Right && !ReferencesColumn(node->Left) && ReferencesColumn(node->Right))
          ReverseComparison(node);
        break;
      }
      if (node->Kind != ekUnary) break;
    }

    FoldSettings fold;
    fold.owner = &work.statement;
    fold.columns = &work.columns;
    fold.no_partial_compare = no_partial_compare;
    fold.case_insensitive = case_insensitive;
    fold.locale = locale_id_;
    fold.error_code = KVDB_INVALIDFILTER;
    fold.table_name = GetDisplayTableName();
    fold.context_name = "filter expression";
    TExpToken* folded = FoldConstantSubtrees(tree.get(), fold);
    // The folded tree is made here, so the filter owns it whatever the
    // caller said about a tree of its own.
    try {
      filter = std::make_unique<TFilter>(this, FilterCallback{}, estimate, late, true, folded);
    } catch (...) {
      // Until the filter's constructor has succeeded nothing owns the raw folded tree, so it is
      // freed by hand before the exception goes on.
      FreeExpression(folded);
      throw;
    }
  } else if (expression != nullptr) {
    filter = std::make_unique<TFilter>(this, FilterCallback{}, estimate, late, owns_expression, expression);
  } else {
    if (!callback) RaiseFilterError(*this, "invalid filter specified");
    filter = std::make_unique<TFilter>(this, std::move(callback), estimate, late, false, nullptr);
  }

  // Late filters stay at the end; any other goes before the first late one.
  auto at = filter_set_.list.end();
  // With the list [A, L1], where L1 is late, a plain filter B gives [A, B, L1] and a late L2 gives
  // [A, L1, L2]. The order matters to PrepareFilterBitmap, which narrows a late filter only by the
  // filters standing ahead of it.
  if (!filter->Late) {
    at = std::find_if(filter_set_.list.begin(), filter_set_.list.end(),
                      [](const std::unique_ptr<TFilter>& f) { return f->Late; });
  }
  // Taken before the move empties the unique_ptr. The list owns the filter from here on, and the
  // returned pointer holds good until DropFilter or FreeAllFilters destroys it.
  TFilter* result = filter.get();
  filter_set_.list.insert(at, std::move(filter));
  return result;
}

void TDataCursor::DropFilter(TFilter* filter, bool no_request) {
  // A null filter stands for all of them and is sent as handle 0. FindFilter runs before the
  // request is sent, so a pointer not in the list raises KVDB_NOSUCHFILTER with nothing changed on
  // the server. With no_request set only the local list is changed.
  if (auto* r = Remote(); r && !no_request)
    r->DropFilter(*this, filter ? uint32_t(FindFilter(filter)->RemoteHandle) : 0);
  if (filter == nullptr) {
    FreeAllFilters();
  } else {
    auto it = std::find_if(filter_set_.list.begin(), filter_set_.list.end(),
                           [filter](const std::unique_ptr<TFilter>& f) { return f.get() == filter; });
    if (it == filter_set_.list.end()) {
      UpdateFiltersActive();
      RaiseError(KVDB_NOSUCHFILTER, {.table = GetDisplayTableName(), .database = GetDatabaseName()});
    }
    // Destroys the filter, so the caller's pointer must not be used after this call.
    filter_set_.list.erase(it);
  }
  UpdateFiltersActive();
  if (!open_ || IsRemote()) return;
  // The steps depend on one another: late filters narrowed by the dropped one are rebuilt first,
  // the recount then intersects the finished bitmaps, the key list is read off the visible bitmap
  // and its count, and the cursor is repositioned last, on the new result.
  InReadOperation(*this, [this] {
    CalcRangeBounds();
    RebuildNarrowedFilters(nullptr);
    RecountFiltered();
    BuildKeyList();
    Reposition();
  });
}

void TDataCursor::FreeAllFilters() {
  filter_set_.list.clear();
  UpdateFiltersActive();
  ClearKeyList();
}

// Returns the first callback filter in list order whether or not it is active, unlike
// HasActiveCallbackFilter; null when there is none.
TFilter* TDataCursor::FirstCallbackFilter() const {
  for (const auto& f : filter_set_.list)
    if (f->IsCallback) return f.get();
  return nullptr;
}

// Compares addresses without dereferencing the argument, so a pointer to a filter already dropped
// is reported as KVDB_NOSUCHFILTER unless a newer filter now has the same address.
TFilter* TDataCursor::FindFilter(TFilter* filter) {
  for (const auto& f : filter_set_.list)
    if (f.get() == filter) return f.get();
  UpdateFiltersActive();
  RaiseError(KVDB_NOSUCHFILTER, {.table = GetDisplayTableName(), .database = GetDatabaseName()});
}

// ---------------------------------------------------------------------------
// Activation

void TDataCursor::ActivateFilter(TFilter* filter) {
  // The server is asked first; if that request throws, the local Active flags have not been
  // touched yet.
  if (auto* r = Remote()) r->ActivateFilter(*this, filter ? uint32_t(FindFilter(filter)->RemoteHandle) : 0);
  if (filter == nullptr) {
    for (auto& f : filter_set_.list) f->Activate();
  } else {
    FindFilter(filter)->Activate();
  }
  UpdateFiltersActive();
  if (!open_ || IsRemote()) return;
  InReadOperation(*this, [this, filter] {
    CalcRangeBounds();
    auto start = std::chrono::steady_clock::now();
    // Activating one filter builds that filter's bitmap alone. The others keep theirs, since
    // RecountFiltered intersects all active bitmaps and so applies the new one to the result.
    if (filter == nullptr) {
      BuildAllFilterBitmaps();
    } else {
      BuildFilterBitmap(filter);
    }
    auto end = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    // Stored in seconds from whole milliseconds: 250 ms becomes 0.25, and anything under one
    // millisecond becomes 0.
    filter_set_.last_activation_seconds = ms > 0 ? double(ms) / 1000.0 : 0.0;
    RecountFiltered();
    BuildKeyList();
    Reposition();
  });
}

void TDataCursor::DeactivateFilter(TFilter* filter) {
  if (auto* r = Remote()) r->DeactivateFilter(*this, filter ? uint32_t(FindFilter(filter)->RemoteHandle) : 0);
  if (filter == nullptr) {
    for (auto& f : filter_set_.list) f->Deactivate();
  } else {
    FindFilter(filter)->Deactivate();
  }
  UpdateFiltersActive();
  if (!open_ || IsRemote()) return;
  // No bitmap is needed for the filter just switched off, because RecountFiltered skips inactive
  // filters. Late filters that had been narrowed by it must be rebuilt, or the records it kept out
  // would stay hidden.
  InReadOperation(*this, [this] {
    CalcRangeBounds();
    RebuildNarrowedFilters(nullptr);
    RecountFiltered();
    BuildKeyList();
    Reposition();
  });
}

void TDataCursor::ReevaluateFilter(TFilter* filter, const FoldSettings& outer) {
  TFilter* f = FindFilter(filter);
  f->ReevaluateOuterValues(outer);
  UpdateFiltersActive();
  if (auto* r = Remote(); r && open_ && f->Expression != nullptr) {
    // The server holds its own copy of the tree: the re-folded one replaces it.
    r->DropFilter(*this, uint32_t(f->RemoteHandle));
    const RemoteCursorLink::RemoteFilter remote =
        r->AddExpressionFilter(*this, "", f->Expression, false, false, false, f->Late);
    // The replacement has a handle of its own. It must be stored before any later request names
    // this filter, and the activation below is sent again because it was made under the old
    // handle.
    f->RemoteHandle = int32_t(remote.handle);
    f->Level = remote.level;
    if (f->Active) r->ActivateFilter(*this, remote.handle);
  }
  if (!open_ || IsRemote()) return;
  InReadOperation(*this, [this, f] {
    // The changed filter is built first, because the narrowed filters rebuilt next intersect their
    // start with its new bitmap.
    BuildFilterBitmap(f);
    RebuildNarrowedFilters(f);
    RecountFiltered();
    BuildKeyList();
    Reposition();
  });
}

// Must run after every change to the list or to an Active flag: the bitmap, count and key list
// methods test filter_set_.active and return at once when it is false.
void TDataCursor::UpdateFiltersActive() {
  bool any = false;
  for (const auto& f : filter_set_.list) any = any || f->Active;
  filter_set_.active = any;
  // A key list outlives no filtering: navigation would still follow it.
  if (!any && !filter_set_.key_list.empty()) ClearKeyList();
}

bool TDataCursor::HasActiveCallbackFilter() const {
  for (const auto& f : filter_set_.list)
    if (f->IsCallback && f->Active) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Bitmaps

void TDataCursor::BuildRangeBitmap() {
  const uint32_t physical = table_ ? table_->GetPhysicalRecordCount() : 0;
  filter_set_.range_bitmap.SetSize(physical);
  if (physical == 0) return;
  FilterEvaluator evaluator(*this);
  evaluator.RangeToBitmap(range_start_.data(), range_end_.data(), filter_set_.range_bitmap);
}

// The start of a filter's bitmap: the range or every record, then, for a
// late filter the index does not answer alone, the records that passed the
// earlier active filters. Returns the hint for the build.
uint8_t TDataCursor::PrepareFilterBitmap(TFilter* filter, uint32_t physical) {
  uint8_t hint = 0;
  // With a range active, range_bitmap must already be current; the callers run BuildRangeBitmap
  // before coming here. The returned hint is 10 whenever the start may hold fewer than all
  // records, and 0 when it is every record.
  if (range_active_) {
    filter->Bitmap = filter_set_.range_bitmap;
    filter->Bitmap.SetSize(physical);
    hint = 10;
  } else {
    filter->Bitmap.SetSize(physical);
    filter->Bitmap.SetAll();
  }
  // Reset on each build, so that the flag tells whether this bitmap, not an older one, depends on
  // earlier filters.
  filter->Narrowed = false;
  if (filter->Late && filter->Level != 2) {
    for (const auto& earlier : filter_set_.list) {
      if (earlier.get() == filter) break;
      if (!earlier->Active) continue;
      // Without a range, the first active earlier filter is copied, which gives the same result as
      // intersecting it with a bitmap of all ones. Later ones are intersected. With A active, B
      // inactive and C late, C starts as A's bitmap.
      if (!filter->Narrowed && !range_active_) {
        filter->Bitmap = earlier->Bitmap;
        filter->Bitmap.SetSize(physical);
      } else {
        filter->Bitmap.AndWith(earlier->Bitmap);
      }
      filter->Narrowed = true;
      hint = 10;
    }
  }
  return hint;
}

void TDataCursor::BuildFilterBitmap(TFilter* filter) {
  if (filter == nullptr || !filter->Active || table_ == nullptr) return;
  const uint32_t physical = table_->GetPhysicalRecordCount();
  if (physical == 0) return;
  filter_set_.visible.SetSize(physical);
  if (range_active_) BuildRangeBitmap();
  filter->BuildBitmap(PrepareFilterBitmap(filter, physical));
}

void TDataCursor::BuildAllFilterBitmaps() {
  if (!filter_set_.active || table_ == nullptr) return;
  const uint32_t physical = table_->GetPhysicalRecordCount();
  if (physical == 0) return;
  filter_set_.visible.SetSize(physical);
  if (range_active_) BuildRangeBitmap();
  // List order is essential: a late filter reads the bitmaps of the active filters ahead of it, so
  // these must have been built by then.
  for (auto& f : filter_set_.list) {
    if (!f->Active) continue;
    f->BuildBitmap(PrepareFilterBitmap(f.get(), physical));
  }
}

// A late filter built on the records that earlier filters let through keeps
// them out for good unless it is built again once one of those filters is
// gone, deactivated or answers differently.
void TDataCursor::RebuildNarrowedFilters(TFilter* changed) {
  if (!filter_set_.active || table_ == nullptr) return;
  const uint32_t physical = table_->GetPhysicalRecordCount();
  if (physical == 0) return;
  // With no filter named, the whole list is considered. Otherwise filters up to and including the
  // changed one are passed over, since narrowing only ever takes from filters further ahead in the
  // list.
  bool after_changed = changed == nullptr;
  bool range_built = false;
  for (auto& f : filter_set_.list) {
    if (f.get() == changed) {
      after_changed = true;
      continue;
    }
    if (!after_changed || !f->Active || !f->Narrowed) continue;
    // The range bitmap is built at most once per call, and only if some filter really needs
    // rebuilding.
    if (range_active_ && !range_built) {
      BuildRangeBitmap();
      range_built = true;
    }
    f->BuildBitmap(PrepareFilterBitmap(f.get(), physical));
  }
}

// Recomputes visible from scratch: the range or all records, intersected with each active filter's
// bitmap. The bitmaps are taken as they stand, so they must be built before this is called.
void TDataCursor::RecountFiltered() {
  if (!filter_set_.active) return;
  const uint32_t physical = table_ ? table_->GetPhysicalRecordCount() : 0;
  if (physical == 0) {
    filter_set_.visible.SetSize(0);
    filter_set_.filtered_count = 0;
    filter_set_.visible_exact = true;
    filter_set_.Touch();
    return;
  }
  if (range_active_) {
    filter_set_.visible = filter_set_.range_bitmap;
    filter_set_.visible.SetSize(physical);
  } else {
    filter_set_.visible.SetSize(physical);
    filter_set_.visible.SetAll();
  }
  for (const auto& f : filter_set_.list)
    if (f->Active) filter_set_.visible.AndWith(f->Bitmap);
  const int64_t set = filter_set_.visible.Count();
  int64_t count = set;
  // With a range active the count is capped at the table's record count. If 120 bits are set and
  // the table reports 100 records, filtered_count becomes 100 and visible_exact false, telling
  // that count and bitmap differ.
  if (range_active_) count = std::min<int64_t>(count, table_->GetRecordCount());
  filter_set_.filtered_count = count;
  filter_set_.visible_exact = count == set;
  filter_set_.Touch();
}

// ---------------------------------------------------------------------------
// Key list

void TDataCursor::ClearKeyList() {
  filter_set_.key_list.clear();
  // BuildKeyList sets the real index number only after sorting. The upkeep methods compare it with
  // index_no_, so they leave alone a list that was built for another order.
  filter_set_.key_list_index = 128;
  filter_set_.key_list_pos = 0;
}

void TDataCursor::BuildKeyList() {
  if (!filter_set_.active) return;
  // Cleared before the tests below, so each early return leaves no list rather than an outdated
  // one.
  ClearKeyList();
  const uint32_t physical = table_ ? table_->GetPhysicalRecordCount() : 0;
  if (physical == 0 || IsNaturalOrder() || range_active_ || filter_set_.filtered_count <= 0) return;
  if (keys_->IsFullText() || keys_->KeyLength() == 0) return;
  const uint64_t threshold = GetEngine()->Settings().TableFilterIndexThreshhold;
  // The setting acts as a percentage of the physical records, multiplied out to avoid rounding.
  // With a threshold of 5 and 1000 physical records, 50 filtered records give 5000 against 5000
  // and the list is built; 51 give 5100 and it is not.
  if (uint64_t(filter_set_.filtered_count) * 100 > threshold * physical) return;

  FilterWorkspace& work = FilterWork();
  work.record.resize(record_size_);
  const uint16_t key_length = keys_->KeyLength();
  filter_set_.key_list.reserve(size_t(filter_set_.filtered_count));
  uint32_t n = 0;
  while (filter_set_.visible.FindNext(n)) {
    // Records that cannot be read or are not active are skipped, so the list may end up shorter
    // than the filtered count it reserved room for.
    if (!ReadFilterRecord(*this, int32_t(n), work.record.data(), &filter_set_.visible)) continue;
    if (work.record[0] != kRecordActive) continue;
    KeyListEntry entry;
    entry.key.resize(key_length);
    entry.record = int32_t(n);
    keys_->BuildKey(work.record.data(), entry.key.data());
    filter_set_.key_list.push_back(std::move(entry));
  }
  const IndexKeys* keys = keys_;
  std::sort(filter_set_.key_list.begin(), filter_set_.key_list.end(),
            [keys, key_length](const KeyListEntry& a, const KeyListEntry& b) {
              return keys->CompareKeys(a.key.data(), b.key.data(), key_length) < 0;
            });
  filter_set_.key_list_index = index_no_;
}

// Binary search over a list sorted by the current index's comparison. When the key is missing,
// index receives the place where it would be inserted: searching 25 in 10, 20, 30 looks at 20,
// then 30, and returns false with index 2.
bool TDataCursor::FindInKeyList(const uint8_t* key, size_t& index) const {
  const uint16_t key_length = keys_->KeyLength();
  size_t low = 0;
  size_t high = filter_set_.key_list.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    int c = keys_->CompareKeys(filter_set_.key_list[mid].key.data(), key, key_length);
    if (c == 0) {
      index = mid;
      return true;
    }
    if (c < 0)
      low = mid + 1;
    else
      high = mid;
  }
  index = low;
  return false;
}

// Takes the old entry out and puts the new one in if the record still shows. That is read from the
// visible bitmap, so the filters have to be rechecked for the new record contents before this is
// called.
void TDataCursor::UpdateKeyListForChange(int32_t rec_no, const uint8_t* new_record, const uint8_t* old_record) {
  if (!filter_set_.active || filter_set_.key_list.empty() || filter_set_.key_list_index != index_no_) return;
  FilterWorkspace& work = FilterWork();
  const uint16_t key_length = keys_->KeyLength();
  work.key.resize(key_length);
  keys_->BuildKey(old_record, work.key.data());
  KeyListEntry entry;
  size_t at = 0;
  bool listed = FindInKeyList(work.key.data(), at);
  if (!listed) {
    // The record as it stood before the change is not always at hand (a
    // change without an edit begun before it): its entry is found by number.
    const auto it = std::find_if(filter_set_.key_list.begin(), filter_set_.key_list.end(),
                                 [rec_no](const KeyListEntry& e) { return e.record == rec_no; });
    listed = it != filter_set_.key_list.end();
    at = size_t(it - filter_set_.key_list.begin());
  }
  if (listed) {
    // Removed before the new key is searched for, so the record is not listed twice and the
    // insertion place is worked out on the shortened list.
    entry = std::move(filter_set_.key_list[at]);
    filter_set_.key_list.erase(filter_set_.key_list.begin() + ptrdiff_t(at));
  }
  const uint32_t physical = table_ ? table_->GetPhysicalRecordCount() : 0;
  if (physical > 0 && filter_set_.filtered_count > 0 && filter_set_.visible.IsSet(rec_no)) {
    entry.key.resize(key_length);
    entry.record = rec_no;
    keys_->BuildKey(new_record, entry.key.data());
    // The result is ignored on purpose: at is set whether or not an equal key exists, and
    // inserting there keeps the list sorted in both cases.
    FindInKeyList(entry.key.data(), at);
    filter_set_.key_list.insert(filter_set_.key_list.begin() + ptrdiff_t(at), std::move(entry));
  }
}

// The entry is found by key alone, so record must hold the contents it was listed under. If no key
// matches, the list stays unchanged.
void TDataCursor::RemoveFromKeyList(const uint8_t* record) {
  if (!filter_set_.active || filter_set_.key_list.empty() || filter_set_.key_list_index != index_no_) return;
  FilterWorkspace& work = FilterWork();
  work.key.resize(keys_->KeyLength());
  keys_->BuildKey(record, work.key.data());
  size_t at = 0;
  if (FindInKeyList(work.key.data(), at)) filter_set_.key_list.erase(filter_set_.key_list.begin() + ptrdiff_t(at));
}

// ---------------------------------------------------------------------------
// Per-record upkeep

bool TDataCursor::RecordInRange(const uint8_t* record) {
  // Both bounds are inclusive, and an order without a key lets every record through. The key is
  // built in the shared workspace buffer.
  FilterWorkspace& work = FilterWork();
  const uint16_t key_length = keys_->KeyLength();
  if (key_length == 0) return true;
  work.key.resize(key_length);
  keys_->BuildKey(record, work.key.data());
  return keys_->CompareKeys(range_start_.data(), work.key.data(), key_length) <= 0 &&
         keys_->CompareKeys(work.key.data(), range_end_.data(), key_length) <= 0;
}

// Brings the bits of one live record up to date in the range, filter and visible bitmaps, and
// returns whether it passes them all. The caller passes navigating as true for a mere step and
// false after a change to the record.
bool TDataCursor::RecheckFilters(int32_t rec_no, const uint8_t* record, uint32_t physical, bool navigating) {
  bool passes = true;
  if (range_active_) {
    filter_set_.range_bitmap.SetSize(physical);
    if (RecordInRange(record)) {
      filter_set_.range_bitmap.Include(rec_no);
    } else {
      filter_set_.range_bitmap.Exclude(rec_no);
      passes = false;
    }
  }
  // Every active filter's bitmap is brought up to date, also after one failed.
  for (auto& f : filter_set_.list) {
    if (!f->Active) continue;
    // A condition answered wholly from the indexes holds its answer for the
    // record in its bitmap: it depends on the record's keys alone, and every
    // change of those reaches the bitmap (this cursor's changes record by
    // record, other sessions' by a rebuild). A step needs no evaluation.
    if (navigating && !f->IsCallback && f->Level == 2 && f->Bitmap.Size() >= physical) {
      if (!f->Bitmap.IsSet(rec_no)) passes = false;
      continue;
    }
    if (!f->RecheckRecord(rec_no, record)) passes = false;
  }
  filter_set_.visible.SetSize(physical);
  const bool was = filter_set_.visible.IsSet(rec_no);
  // Only a flip of the visible bit moves the count. If a record stops passing, a count of 7
  // becomes 6, and rechecking it with the same outcome leaves 6, so repeated visits do not count
  // it twice.
  if (passes != was) {
    // The count follows the bitmap, so that it stays the number of records
    // shown while the cursor moves through them.
    if (passes) {
      filter_set_.visible.Include(rec_no);
      ++filter_set_.filtered_count;
    } else {
      filter_set_.visible.Exclude(rec_no);
      if (filter_set_.filtered_count > 0) --filter_set_.filtered_count;
    }
    filter_set_.Touch();
  }
  return passes;
}

// Clears the record everywhere and returns true only if it was visible before, which is also the
// only case that lowers the count. Inactive filters are skipped because ActivateFilter builds
// their bitmaps anew.
bool TDataCursor::DropRecordFromBitmaps(int32_t rec_no) {
  filter_set_.range_bitmap.Exclude(rec_no);
  for (auto& f : filter_set_.list)
    if (f->Active) f->ExcludeRecord(rec_no);
  if (!filter_set_.visible.IsSet(rec_no)) return false;
  filter_set_.visible.Exclude(rec_no);
  if (filter_set_.filtered_count > 0) --filter_set_.filtered_count;
  filter_set_.Touch();
  return true;
}

// In an index order this is more than a test: with filters active it re-evaluates the record and
// may change the bitmaps and the filtered count as the cursor steps. In natural order it only
// reads the visible bit.
bool TDataCursor::IsRecordVisible(int32_t rec_no, const uint8_t* record) {
  const uint32_t physical = table_ ? table_->GetPhysicalRecordCount() : 0;
  if (physical == 0 || record == nullptr) return false;
  const bool live = record[0] == kRecordActive;
  if (IsNaturalOrder()) {
    // The bitmap stepping chose the record; only a deleted one never shows.
    return live && (!filter_set_.active || filter_set_.visible.IsSet(rec_no));
  }
  if (!live) {
    if (filter_set_.active) DropRecordFromBitmaps(rec_no);
    return false;
  }
  if (filter_set_.active) return RecheckFilters(rec_no, record, physical, true);
  return !range_active_ || RecordInRange(record);
}

void TDataCursor::RecheckRecordInFilters(int32_t rec_no, const uint8_t* record) {
  if (!filter_set_.active || table_ == nullptr) return;
  const uint32_t physical = table_->GetPhysicalRecordCount();
  if (physical == 0) return;
  if (record[0] != kRecordActive) {
    DropRecordFromBitmaps(rec_no);
    return;
  }
  // Passing false makes index-answered filters recheck the record too: its keys may just have
  // changed, so the bit they hold cannot stand as the answer.
  RecheckFilters(rec_no, record, physical, false);
}

// Needs only the record number and leaves the key list alone; an entry there is removed through
// RemoveFromKeyList, which needs the record's contents.
void TDataCursor::RemoveRecordFromFilters(int32_t rec_no) {
  if (!filter_set_.active || table_ == nullptr || table_->GetPhysicalRecordCount() == 0) return;
  DropRecordFromBitmaps(rec_no);
}

}  // namespace kvdb

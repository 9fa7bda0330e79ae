// TFilter: one condition that restricts the records a cursor shows. An
// expression filter holds a condition tree, marked with optimisation levels
// when it is created; a callback filter holds a routine of the caller that is
// asked about each record. Locally every filter keeps a bitmap of the
// physical records that pass it; the cursor intersects the bitmaps of its
// active filters (and of its key range) into the bitmap of visible records.
// On a remote cursor the filter is a proxy for the server's filter.
#pragma once
#include <cstdint>

#include "engine/core/base_objects.h"
#include "engine/cursor/cursor_callbacks.h"

namespace kvdb {

class TDataCursor;
class TExpToken;
struct FoldSettings;

class TFilter {
 public:
  using Callback = FilterCallback;

  // A callback filter when `callback` is set (the expression is ignored),
  // else an expression filter over `expression`, estimated (and its AND
  // chains reordered) on a local cursor.
  TFilter(TDataCursor* cursor, Callback callback, bool estimate, bool late, bool owns_expression,
          TExpToken* expression);
  ~TFilter();
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;

  TDataCursor* Cursor;
  bool OwnsExpression = false;
  TExpToken* Expression = nullptr;
  Callback CallbackRoutine;
  TRecordsBitmap Bitmap;
  bool Active = false;
  bool IsCallback = false;
  uint8_t Level = 0;  // 0 not optimised, 1 partly, 2 fully
  bool Late = false;
  int32_t RemoteHandle = 0;
  bool Rewritten = false;
  // The bitmap was narrowed by the bitmaps of earlier filters when it was
  // built; it has to be built again when one of them goes away or changes.
  bool Narrowed = false;

  void Activate() { Active = true; }
  void Deactivate() { Active = false; }
  // Fills Bitmap; `hint` 10 when the bitmap holds the candidates already.
  void BuildBitmap(uint8_t hint);
  // Sets `rec_no`, evaluates the record and clears it again when it fails.
  bool RecheckRecord(int32_t rec_no, const uint8_t* record);
  void ExcludeRecord(int32_t rec_no) { Bitmap.Exclude(rec_no); }
  // Re-folds every constant that came from an outer record.
  void ReevaluateOuterValues(const FoldSettings& outer);
  // The walk of a condition into a bitmap (filter_evaluation.cpp).
  void EvaluateIntoBitmap(TRecordsBitmap& bitmap, TExpToken* node, uint8_t hint);
};

}  // namespace kvdb

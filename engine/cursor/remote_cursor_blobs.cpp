// BLOB buffers, filters and callbacks of a remote cursor.
#include "engine/core/engine_error.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/storage/remote_session.h"

namespace kvdb {

uint32_t TRemoteCursor::OpenBlob(TDataCursor& cursor, int32_t field_no, uint8_t* record, uint8_t mode,
                                 bool use_table_field, bool temporary, std::vector<uint8_t>& contents) {
  Unavailable("OpenBlob");
}

void TRemoteCursor::FreeBlob(TDataCursor& cursor, int32_t field_no, uint8_t* record, bool use_table_field) {
  Unavailable("FreeBlob");
}

void TRemoteCursor::FreeAllBlobs(TDataCursor& cursor, bool all) { Unavailable("FreeAllBlobs"); }

TRemoteCursor::RemoteFilter TRemoteCursor::AddExpressionFilter(TDataCursor& cursor, std::string_view text,
                                                               const TExpToken* expression, bool no_partial_compare,
                                                               bool case_insensitive, bool estimate, bool late) {
  Unavailable("AddExpressionFilter");
}

TRemoteCursor::RemoteFilter TRemoteCursor::AddCallbackFilter(TDataCursor& cursor, bool late) {
  Unavailable("AddCallbackFilter");
}

void TRemoteCursor::DropFilter(TDataCursor& cursor, uint32_t handle) { Unavailable("DropFilter"); }

void TRemoteCursor::ActivateFilter(TDataCursor& cursor, uint32_t handle) { Unavailable("ActivateFilter"); }

void TRemoteCursor::DeactivateFilter(TDataCursor& cursor, uint32_t handle) { Unavailable("DeactivateFilter"); }

// ---- the server's callbacks ----

void CursorCallbacks::Progress(int percent) { cursor_.DoProgress(percent); }
void CursorCallbacks::SteppedProgress(const std::string& step, int percent) {
  cursor_.DoSteppedProgress(step, percent);
}
void CursorCallbacks::Log(const std::string& text) { cursor_.DoLog(text); }
void CursorCallbacks::DataLost(uint8_t cause, const std::string& context, bool& go_on, bool& stop_asking) {
  cursor_.DoDataLost(TDataLossCause(cause), context, go_on, stop_asking);
}
bool CursorCallbacks::FilterRecord(const uint8_t*, uint32_t, int32_t) { return false; }
uint8_t CursorCallbacks::LoadError(const uint8_t*, const uint8_t*, uint32_t, int32_t, uint8_t, bool,
                                   const std::exception_ptr&) {
  return 0;
}

}  // namespace kvdb

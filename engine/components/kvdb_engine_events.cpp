// The engine component's record hooks: triggers and record errors, with the
// wrapper components they hand out (the engine session's session component,
// the folder's database component and the cursor's TKVDBRecord).
#include <algorithm>
#include <array>
#include <string>

#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_record.h"
#include "engine/components/kvdb_session.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace kvdb {

namespace {

// The cursor's record component, made on first need and kept by the cursor.
TKVDBRecord& TriggerRecord(TDataCursor& cursor) {
  if (auto* r = dynamic_cast<TKVDBRecord*>(cursor.GetTriggerRecord())) return *r;
  auto record = std::make_unique<TKVDBRecord>();
  TKVDBRecord* raw = record.get();
  cursor.SetTriggerRecord(std::move(record));
  return *raw;
}

void EndEditQuietly(TKVDBRecord& record) {
  try {
    record.EndEdit();
  } catch (...) {
    // The handler's own failure is what the caller hears of.
  }
}

// The engine's trigger events, in the order of their kinds (TriggerKind).
std::array<const TKVDBEngine::TriggerEvent*, 6> TriggerEvents(const TKVDBEngine& e) {
  return {&e.BeforeInsertTrigger, &e.AfterInsertTrigger,  &e.BeforeUpdateTrigger,
          &e.AfterUpdateTrigger,  &e.BeforeDeleteTrigger, &e.AfterDeleteTrigger};
}

}  // namespace

bool TKVDBEngine::TriggerAssigned(uint8_t kind) const {
  const auto events = TriggerEvents(*this);
  return kind < events.size() && static_cast<bool>(*events[kind]);
}

bool TKVDBEngine::AnyTriggerAssigned() const {
  const auto events = TriggerEvents(*this);
  return std::any_of(events.begin(), events.end(), [](const TriggerEvent* e) { return static_cast<bool>(*e); });
}

void TKVDBEngine::DoTrigger(const TriggerCall& call) {
  const auto events = TriggerEvents(*this);
  if (call.kind >= events.size()) return;
  if (!AnyTriggerAssigned() || !call.cursor || !call.session || !call.folder) return;
  const TriggerEvent& event = *events[call.kind];
  const bool before = call.kind == tkBeforeInsert || call.kind == tkBeforeUpdate || call.kind == tkBeforeDelete;
  TKVDBRecord& record = TriggerRecord(*call.cursor);
  const std::string table(call.table_name);
  try {
    if (before) {
      if (!event) return;
      TKVDBSession& session = *TKVDBSession::ForEngineSession(*call.session);
      TKVDBDatabase& database = *TKVDBDatabase::ForEngineFolder(*call.folder);
      // The new values are the record the engine stores next. The record is
      // bound afresh for every call: buffers of an earlier change are gone.
      if (record.IsEditing()) record.EndEdit();
      record.Bind(call.cursor, call.record_number, call.second_record, call.record, true);
      record.Edit();
      try {
        event(*this, session, database, table, record);
      } catch (...) {
        EndEditQuietly(record);
        throw;
      }
      // What the handler set is in the engine's buffer already.
      record.EndEdit();
      return;
    }
    if (record.IsEditing()) record.EndEdit();
    if (!event) return;
    TKVDBSession& session = *TKVDBSession::ForEngineSession(*call.session);
    TKVDBDatabase& database = *TKVDBDatabase::ForEngineFolder(*call.folder);
    // After a delete the stored record is gone: the handler sees what it was.
    uint8_t* current = call.kind == tkAfterDelete ? call.record : call.second_record;
    record.Bind(call.cursor, call.record_number, current, call.record, true);
    event(*this, session, database, table, record);
  } catch (const EKVDBEngineError&) {
    throw;
  } catch (const std::exception& e) {
    // The handler's own failure reaches the program as the engine's trigger
    // error, naming the table and the handler's message.
    RaiseError(KVDB_TRIGGERERROR, {.table = table, .message = std::string(e.what()).substr(0, 255)});
  }
}

void TKVDBEngine::DoRecordError(const RecordErrorCall& call, TDataAction& action) {
  if (!OnInsertError && !OnUpdateError && !OnDeleteError) return;
  const ErrorEvent* event = nullptr;
  switch (call.kind) {
    case rekInsert: event = &OnInsertError; break;
    case rekUpdate: event = &OnUpdateError; break;
    case rekDelete: event = &OnDeleteError; break;
    default: return;
  }
  if (!*event || !call.cursor || !call.session || !call.folder) return;
  TKVDBSession& session = *TKVDBSession::ForEngineSession(*call.session);
  TKVDBDatabase& database = *TKVDBDatabase::ForEngineFolder(*call.folder);
  TKVDBRecord& record = TriggerRecord(*call.cursor);
  // Both buffers are the record that failed; what the handler changes is
  // written straight into it, and so is what a retry writes.
  if (record.IsEditing()) record.EndEdit();
  record.Bind(call.cursor, call.record_number, call.record, call.record, true);
  record.Edit();
  action = daFail;
  try {
    (*event)(*this, session, database, std::string(call.table_name), record, call.error, action);
  } catch (...) {
    EndEditQuietly(record);
    throw;
  }
  record.EndEdit();
}

}  // namespace kvdb

// TKVDBDBDataSet: the binding of a dataset to a database component.
#include "engine/components/kvdb_db_data_set.h"

#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_session.h"
#include "engine/core/text_routines.h"

namespace kvdb {

using namespace db;

TKVDBDBDataSet::~TKVDBDBDataSet() {
  // Close while this class's hooks still exist; then give the database back
  // whatever the flags say.
  try {
    Close();
  } catch (...) {
  }
  if (db_flags_ != 0) {
    db_flags_ = 1;
    try {
      SetDBFlag(0, false);
    } catch (...) {
    }
  }
}

void TKVDBDBDataSet::SetDatabaseName(std::string_view name) {
  const std::string value = NormalizePathDelimiters(name);
  if (value == database_name_) return;
  CheckInactive();
  if (Database()) DatabaseError("Cannot perform this operation on an open database", this);
  database_name_ = value;
  DefinitionsChanged();
}

void TKVDBDBDataSet::SetSessionName(std::string_view name) {
  if (name == session_name_) return;
  CheckInactive();
  session_name_ = std::string(name);
  DefinitionsChanged();
}

TKVDBDatabase* TKVDBDBDataSet::Database() const {
  // The connection forgets its datasets when it goes away, so this never
  // names a database component that is gone.
  return db_flags_ != 0 ? dynamic_cast<TKVDBDatabase*>(Connection()) : nullptr;
}

TKVDBSession* TKVDBDBDataSet::FindSession() const {
  TKVDBSession* session = dynamic_cast<TKVDBSession*>(GetEngineComponent()->FindSession(session_name_));
  if (!session) DatabaseErrorFmt("Session name '%s' is not valid", session_name_, this);
  return session;
}

bool TKVDBDBDataSet::SetDBFlag(uint8_t flag, bool value) {
  if (flag > 15) return false;
  const uint16_t bit = uint16_t(1u << flag);
  const bool previous = (db_flags_ & bit) != 0;
  if (value == previous) return previous;
  if (value) {
    if (db_flags_ == 0) {
      TKVDBSession* session = FindSession();
      // A database component placed on the default session serves a dataset
      // that names another session: it moves there.
      auto* fallback = dynamic_cast<TKVDBSession*>(GetEngineComponent()->DefaultSession());
      if (fallback && fallback != session && !session->FindDatabase(database_name_)) {
        TKVDBDatabase* placed = fallback->FindDatabase(database_name_);
        if (placed && !placed->Temporary() && !placed->Connected()) placed->SetSessionName(session->SessionName());
      }
      TKVDBDatabase* database = session->OpenDatabase(database_name_);
      SetConnection(database);
    }
    db_flags_ |= bit;
  } else {
    db_flags_ &= uint16_t(~bit);
    if (db_flags_ == 0) {
      auto* database = dynamic_cast<TKVDBDatabase*>(Connection());
      SetConnection(nullptr);
      if (database && database->Session()) database->Session()->CloseDatabase(database);
    }
  }
  return previous;
}

void TKVDBDBDataSet::InternalOpen() {
  const bool was_set = SetDBFlag(dbfOpened, true);
  try {
    TKVDBDataSet::InternalOpen();
  } catch (...) {
    if (!was_set) {
      try {
        SetDBFlag(dbfOpened, false);
      } catch (...) {
      }
    }
    throw;
  }
}

void TKVDBDBDataSet::InternalClose() {
  TKVDBDataSet::InternalClose();
  SetDBFlag(dbfOpened, false);
}

}  // namespace kvdb

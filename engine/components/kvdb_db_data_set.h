// TKVDBDBDataSet: a dataset bound to a database component of a session by
// DatabaseName and SessionName.
//
// The binding is held only while the dataset needs the database: each reason
// (open, a table operation, reading the field or index list, ...) is one flag,
// the first flag set opens the database through the session and the last one
// cleared closes it again, so that a table component that is only asked
// whether its table exists does not keep the database open.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/components/kvdb_data_set.h"

namespace kvdb {

class TKVDBDatabase;
class TKVDBSession;

class TKVDBDBDataSet : public TKVDBDataSet {
 public:
  // Why the database is in use.
  enum TDBFlag : uint8_t {
    dbfOpened = 0,
    dbfPrepared = 1,
    dbfTable = 3,
    dbfFieldList = 4,
    dbfIndexList = 5,
    dbfProvider = 6,
  };

  TKVDBDBDataSet() = default;
  ~TKVDBDBDataSet() override;

  const std::string& DatabaseName() const { return database_name_; }
  // "/" becomes "\"; refused while open or bound.
  void SetDatabaseName(std::string_view name);
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(std::string_view name);
  // The bound database component, null while no flag is set.
  TKVDBDatabase* Database() const;
  // Sets or clears one flag; the previous state of the flag.
  virtual bool SetDBFlag(uint8_t flag, bool value);
  uint16_t DBFlags() const { return db_flags_; }
  // Closes the dataset.
  void Disconnect() { Close(); }

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  // Tells the dataset that DatabaseName or SessionName changed.
  virtual void DefinitionsChanged() {}

  // Holds one flag for a scope, clearing it again when the scope ends unless
  // it was set before.
  class DBFlagScope {
   public:
    DBFlagScope(TKVDBDBDataSet& data_set, uint8_t flag) : data_set_(data_set), flag_(flag) {
      was_set_ = data_set_.SetDBFlag(flag_, true);
    }
    ~DBFlagScope() {
      if (!was_set_) {
        try {
          data_set_.SetDBFlag(flag_, false);
        } catch (...) {
        }
      }
    }
    DBFlagScope(const DBFlagScope&) = delete;
    DBFlagScope& operator=(const DBFlagScope&) = delete;

   private:
    TKVDBDBDataSet& data_set_;
    uint8_t flag_;
    bool was_set_ = false;
  };

 private:
  TKVDBSession* FindSession() const;
  std::string database_name_;
  std::string session_name_;
  uint16_t db_flags_ = 0;
};

}  // namespace kvdb

// TKVDBBlobStream: a stream over one BLOB field of an engine dataset's
// current record; and a BLOB field's contents read whole.
//
// The contents stay in the cursor's BLOB buffer for that field of that record
// buffer: the stream keeps only a position and forwards reads, writes and
// size changes to the cursor. What is written reaches the BLOB file when the
// record is posted. Several streams on the same field of the same record
// share one BLOB buffer.
//
// A position may stand beyond the end (reads there give 0 bytes), but never
// before the start, and nothing is written or sized beyond the engine's BLOB
// limit: the stream refuses those instead of wrapping round or growing the
// BLOB without bound.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/components/kvdb_data_set.h"
#include "platform/db/stream.h"

namespace kvdb {

class TKVDBBlobStream : public db::TStream {
 public:
  // Read mode reads the stored contents; write mode empties the BLOB first;
  // read-write keeps it. Writing needs the dataset in edit or insert.
  TKVDBBlobStream(db::TField& field, TBlobStreamMode mode);
  ~TKVDBBlobStream() override;
  TKVDBBlobStream(const TKVDBBlobStream&) = delete;
  TKVDBBlobStream& operator=(const TKVDBBlobStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, db::TSeekOrigin origin) override;
  void SetSize(int64_t new_size) override;
  int64_t Size() override;
  // Cuts the BLOB at the current position.
  void Truncate();

  bool Opened() const { return opened_; }
  bool Modified() const { return modified_; }

 private:
  bool KeepsPendingBuffer() const;
  void CheckEnd(int64_t end) const;

  db::TField& field_;
  TKVDBDataSet* data_set_;
  TBlobStreamMode mode_;
  int32_t field_no_;
  uint8_t* record_ = nullptr;
  bool opened_ = false;
  bool writable_ = false;  // the cursor's buffer takes writes
  bool modified_ = false;
  int64_t position_ = 0;
};

// The whole stored contents of BLOB field `field_no` of `record`, read at
// once: a local cursor's straight from the stored chain (or the open buffer
// the field names), a remote one's through a BLOB buffer of the cursor that
// is freed again, also when the read fails. `use_table_field`: the number
// counts the table's own fields.
std::vector<uint8_t> ReadWholeBlob(TDataCursor& cursor, int32_t field_no, uint8_t* record, bool use_table_field);

}  // namespace kvdb

// A table cursor that lives on a database server, driven by the remote
// client request by request: created in one of the session's open databases,
// opened on a table, moved, read one record or a block at a time, changed one
// record or one packed row at a time, and semaphores.
//
// Every reply that moves the cursor ends with the cursor's state, which this
// object keeps (record numbers, counts, bookmark, the two end flags). Reading
// forward or backward with a read-ahead count above one keeps the whole reply
// and serves the following reads of the same direction from it; any other
// request that moves the cursor drops it, requests that do not (semaphores)
// leave it.
//
// Everything the server describes (the table's header and field definitions)
// is checked as it would be when read from a file before it is used.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/data_file.h"

namespace kvdb {

class TRemoteSession;
class ItemReader;

struct RemoteCursorState {
  int32_t record_number = 0;
  int32_t physical_record_number = 0;
  int32_t record_count = 0;
  int32_t physical_record_count = 0;
  int32_t last_autoinc = 0;
  double last_updated = 0;
  int32_t total_record_count = 0;
  std::vector<uint8_t> bookmark;
  bool bof = true;
  bool eof = false;
};

// The outcome of a record-block read: the navigation status (0, or the
// status at the end of the table) and the records with their bookmarks.
struct RemoteRecordBlock {
  uint16_t status = 0;
  int32_t count = 0;
  std::vector<uint8_t> records;
  std::vector<uint8_t> bookmarks;
};

class TRemoteTableCursor {
 public:
  TRemoteTableCursor(TRemoteSession& client, uint32_t database_handle);
  ~TRemoteTableCursor();  // frees the server's cursor, failures swallowed
  TRemoteTableCursor(const TRemoteTableCursor&) = delete;
  TRemoteTableCursor& operator=(const TRemoteTableCursor&) = delete;

  uint32_t Handle() const { return handle_; }
  void Open(std::string_view table_name, bool exclusive = false, bool read_only = false);
  void Close();
  void Free();

  bool IsOpen() const { return open_; }
  bool ReadOnly() const { return read_only_; }
  uint32_t RecordSize() const { return header_.record_size; }
  uint16_t BookmarkSize() const { return uint16_t(state_.bookmark.size()); }
  const DataFileHeader& Header() const { return header_; }
  const std::vector<FieldDescriptor>& Fields() const { return fields_; }
  const RemoteCursorState& State() const { return state_; }
  uint8_t IndexNumber() const { return index_number_; }
  // Requests sent by this cursor.
  uint64_t RequestsSent() const { return requests_; }

  // Records read ahead per request by GetNext and GetPrior.
  void SetReadAhead(int32_t count) { read_ahead_ = count; }

  void SetToBegin();
  void SetToEnd();
  uint16_t GetCurRecord(uint8_t* record, bool lock = false);
  uint16_t GetNextRecord(uint8_t* record);
  uint16_t GetPriorRecord(uint8_t* record);
  // Positions on the first record whose fields `field_numbers` equal those
  // of `record`; the found record goes to `record_out` when given.
  bool Locate(const std::vector<int16_t>& field_numbers, const uint8_t* record, uint8_t* record_out,
              uint16_t partial_length = 0, bool case_insensitive = false);
  void AppendRecord(const uint8_t* record, bool reposition = true);
  void ModifyRecord(const uint8_t* record, bool unlock_after = true, bool reposition = true);
  void DeleteRecord(const uint8_t* record, bool reposition = true);
  void CancelRecord();
  bool LockSemaphore(int32_t n);
  bool UnlockSemaphore(int32_t n);

  // Record blocks. `code` is one of the four read requests.
  RemoteRecordBlock ReadRecordBlock(uint16_t code, int32_t count);
  // One row from `record` (its field values; BLOB fields go null). Answers
  // whether it was applied; `outcome` receives the server's record, whose
  // status byte and error code tell why not.
  bool AddRecordBlock(const uint8_t* record, std::vector<uint8_t>& outcome, std::vector<uint8_t>* bookmark = nullptr);
  bool UpdateRecordBlock(const uint8_t* record, const uint8_t* bookmark, std::vector<uint8_t>& outcome);
  // Answers the records deleted; `outcome` the records with their statuses.
  int32_t DeleteRecordBlock(int32_t count, const uint8_t* records, const uint8_t* bookmarks,
                            std::vector<uint8_t>& outcome);

  // Field values in a record buffer as this cursor's definitions lay them.
  const FieldDescriptor& Field(std::string_view name) const;
  void SetInt32(uint8_t* record, std::string_view field, int32_t value) const;
  int32_t GetInt32(const uint8_t* record, std::string_view field) const;
  void SetText(uint8_t* record, std::string_view field, std::string_view value) const;
  std::string GetText(const uint8_t* record, std::string_view field) const;

  // Sends any request with the cursor's handle first (tests of bad input).
  std::vector<uint8_t> Send(uint16_t code, const class ItemWriter& items_after_handle);

 private:
  std::vector<uint8_t> Exchange(uint16_t code, const class ItemWriter& items, bool moves);
  void ReadState(ItemReader& in);
  void ReadHeaders(ItemReader& in);
  void AddPosition(class ItemWriter& items) const;
  void PackRow(const uint8_t* record, class ItemWriter& items) const;
  uint16_t ReadAhead(uint16_t code, uint8_t* record);

  TRemoteSession& client_;
  uint32_t database_;
  uint32_t handle_ = 0;
  bool open_ = false;
  bool read_only_ = false;
  uint8_t index_number_ = 0;
  DataFileHeader header_;
  std::vector<FieldDescriptor> fields_;
  RemoteCursorState state_;
  int32_t read_ahead_ = 1;
  uint64_t requests_ = 0;
  // The kept reply of the last read-ahead, the request it answers and how far
  // it has been read. Dropped by every other request that moves the cursor.
  std::vector<uint8_t> kept_;
  size_t kept_at_ = 0;
  uint16_t kept_code_ = 0;
};

}  // namespace kvdb
